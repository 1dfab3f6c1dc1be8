#include "app/api.h"

#include "app/dataurl.h"
#include "app/output.h"
#include "app/update.h"

#include <system_error>

namespace korvello::app {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json batch(std::vector<CleanResult> const& results)
{
    json list = json::array();
    for (auto const& r : results) {
        list.push_back(to_json(r));
    }
    return {{"results", std::move(list)}};
}

CleanResult failure(std::string name, std::string error)
{
    CleanResult r;
    r.name = std::move(name);
    r.error = std::move(error);
    return r;
}

// The last component of a name the page sent, so it can only ever name a file.
std::string bare_name(std::string const& name)
{
    auto const slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

json to_json(CleanResult const& r)
{
    if (!r.error.empty()) {
        return {{"name", r.name}, {"error", r.error}};
    }
    return {{"name", r.name}, {"out", r.out}, {"removed", r.removed}};
}

json Api::pick_clean()
{
    auto const paths = desktop_.pick_files();
    if (paths.empty()) {
        return {{"cancelled", true}};
    }
    std::vector<CleanResult> results;
    for (auto const& path : paths) {
        results.push_back(_do_path(path));
    }
    return batch(results);
}

json Api::clean_dropped(std::string const& name, std::string const& dataurl)
{
    auto const file = bare_name(name);
    auto const data = decode_data_url(dataurl);
    if (!data) {
        return batch({failure(file, "Could not read the dropped file.")});
    }
    auto const folder = desktop_.downloads_dir();
    std::error_code ec;
    fs::create_directories(folder, ec);  // a fresh account may have none yet
    return batch({_do_bytes(file, *data, folder)});
}

json Api::reveal(std::string const& path)
{
    // The page may name any path; only our own copies are worth a file-manager window.
    if (saved_.contains(path)) {
        desktop_.reveal(path);
    }
    return true;
}

json Api::check_update() { return updater_.check_update(); }

json Api::install_update(std::string const& url) { return updater_.install_update(desktop_, url); }

CleanResult Api::_do_path(fs::path const& path)
{
    auto const name = path.filename().string();
    metadata::Bytes data;
    try {
        data = read_file(path);
    } catch (fs::filesystem_error const& e) {
        return failure(name, e.code().message());
    }
    return _do_bytes(name, data, path.parent_path());
}

CleanResult Api::_do_bytes(std::string const& name, metadata::Bytes const& data,
                           fs::path const& folder)
{
    metadata::StripResult clean;
    try {
        clean = metadata::strip_metadata(name, data);
    } catch (metadata::UnsupportedFile const& e) {
        return failure(name, e.what());
    } catch (metadata::ProcessingError const& e) {
        return failure(name, e.what());
    } catch (...) {
        return failure(name, "Could not process this file.");
    }
    CleanResult result;
    result.name = name;
    try {
        auto const out = _outpath(folder, name);
        write_claimed(out, clean.data);
        saved_.add(out);
        result.out = out.string();
    } catch (fs::filesystem_error const& e) {
        return failure(name, "Could not save the cleaned file: " + e.code().message());
    }
    result.removed = std::move(clean.report.removed);
    return result;
}

json Api::call(std::string_view name, json const& args)
{
    if (!args.is_array()) {
        throw std::invalid_argument("arguments must be an array");
    }
    auto text = [&](std::size_t i) -> std::string {
        if (args.size() <= i || !args[i].is_string()) {
            throw std::invalid_argument("argument " + std::to_string(i) + " must be text");
        }
        return args[i].get<std::string>();
    };
    if (name == "pick_clean") {
        return pick_clean();
    }
    if (name == "clean_dropped") {
        return clean_dropped(text(0), text(1));
    }
    if (name == "reveal") {
        return reveal(text(0));
    }
    if (name == "check_update") {
        return check_update();
    }
    if (name == "install_update") {
        return install_update(text(0));
    }
    throw std::invalid_argument("unknown operation");
}

}  // namespace korvello::app
