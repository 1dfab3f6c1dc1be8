// korvello-clean [-j N] FILE|FOLDER...: cleans each file as a picked file is cleaned, copy
// beside it, on every core; a folder stands for the files under it the engine would clean.
#include "app/api.h"
#include "app/startup.h"
#include "metadata/video.h"

#include <charconv>
#include <cstdio>
#include <iostream>

namespace {

using namespace korvello::app;

// The command line has no dialog, no file manager and no network.
struct NoDesktop : Desktop {
    std::vector<std::filesystem::path> pick_files() override { return {}; }
    std::filesystem::path downloads_dir() override { return xdg_download_dir(); }
    void reveal(std::filesystem::path const&) override {}
    void open(std::filesystem::path const&) override {}
    std::vector<std::filesystem::path> take_dropped() override { return {}; }
};
struct NoHttp : HttpClient {
    std::string get(std::string const&, std::chrono::seconds) override
    {
        throw HttpError("offline");
    }
    void download(std::string const&, std::chrono::seconds, std::chrono::seconds,
                  std::function<void()> const&,
                  std::function<void(std::string_view)> const&) override
    {
        throw HttpError("offline");
    }
};

int usage()
{
    std::cerr << "usage: korvello-clean [--json] [-j N] FILE|FOLDER...\n";
    return 2;
}

std::string line_for(CleanResult const& r)
{
    if (!r.error.empty()) {
        return r.name + ": " + r.error;
    }
    std::string line = r.name + " -> " + r.out;
    if (r.removed.empty()) {
        return line + " (already clean)";
    }
    line += ": ";
    for (std::size_t i = 0; i < r.removed.size(); ++i) {
        line += (i ? ", " : "") + r.removed[i];
    }
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    keep_freed_memory_for_reuse();
    bool json_out = false;
    bool options_done = false;
    unsigned workers = 0;  // one per core
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (!options_done && arg == "--json") {
            json_out = true;
        } else if (!options_done && arg.starts_with("-j")) {
            std::string_view count = arg.size() > 2 ? std::string_view{arg}.substr(2)
                                     : i + 1 < argc ? std::string_view{argv[++i]}
                                                    : std::string_view{};
            auto const [end, error] =
                std::from_chars(count.data(), count.data() + count.size(), workers);
            if (count.empty() || error != std::errc{} || end != count.data() + count.size() ||
                workers == 0 || workers > 256) {
                return usage();
            }
        } else if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            return usage();
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) {
        return usage();
    }
    put_first_on_path(_res("bin"));  // the window's tools are this command's tools
    std::vector<std::filesystem::path> files;
    for (auto const& arg : args) {
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            auto const inside = cleanable_files(arg);
            files.insert(files.end(), inside.begin(), inside.end());
        } else {
            files.emplace_back(arg);
        }
    }
    korvello::metadata::remove_stale_scratch();
    NoDesktop desktop;
    NoHttp http;
    korvello::support::WorkerPool pool{workers};
    Api api{desktop, http, UpdateSource{}, pool};
    nlohmann::json results = nlohmann::json::array();
    bool all_clean = true;
    api.clean_paths(files, [&](std::size_t, CleanResult r) {
        all_clean = all_clean && r.error.empty();
        if (json_out) {
            results.push_back(to_json(r));
        } else {
            std::cout << line_for(r) << std::endl;  // each line as its file is done
        }
    });
    if (json_out) {
        std::cout << nlohmann::json{{"results", results}}.dump() << '\n';
    }
    return all_clean ? 0 : 1;
}
