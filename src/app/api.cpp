#include "app/api.h"

#include "app/dataurl.h"
#include "app/output.h"
#include "app/update.h"
#include "metadata/registry.h"
#include "support/stop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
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

constexpr char const* UNEXPECTED = "Could not process this file.";
constexpr char const* NOTHING_TO_CLEAN = "Nothing in this folder to clean.";

// The name a row shows for `path`, also when it ends in a slash ("Photos/").
std::string shown_name(fs::path const& path)
{
    auto name = path.filename();
    return (name.empty() ? path.parent_path().filename() : name).string();
}

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// Runs `engine` for the file `name` into `result`; the failure's sentence when it fails.
template <class Engine> std::optional<std::string>
run_engine(std::string const& name, CleanResult& result, Engine const& engine)
{
    try {
        auto report = engine();
        result.removed = std::move(report.removed);
        result.found = std::move(report.found);
        result.already_clean = report.already_clean;
        result.name = name;
    } catch (metadata::UnsupportedFile const& e) {
        return e.what();
    } catch (metadata::ProcessingError const& e) {
        return e.what();
    } catch (metadata::OutputError const& e) {
        return SAVE_FAILED + e.code().message();
    } catch (...) {
        return UNEXPECTED;
    }
    return std::nullopt;
}

// What `in` holds, read without writing anything.
CleanResult inspect(std::string const& name, metadata::Input const& in)
{
    CleanResult result;
    if (auto const error =
            run_engine(name, result, [&] { return metadata::inspect_metadata(name, in); })) {
        return failure(name, *error);
    }
    return result;
}

// Cleans `in` into a new copy in `folder` (open at `folder_fd`, or -1 to open it by its
// path) named after `name`, with at most the bits `mode`, and records the copy in `saved`.
CleanResult clean_into(std::string const& name, metadata::Input const& in, int folder_fd,
                       fs::path const& folder, mode_t mode, SavedFiles& saved,
                       metadata::Progress const& progress = {})
{
    std::optional<OutputFile> out;
    try {
        if (folder_fd < 0) {
            out.emplace(folder.empty() ? fs::path{"."} : folder, mode);
        } else {
            out.emplace(folder_fd, folder, mode);
        }
    } catch (fs::filesystem_error const& e) {
        return failure(name, SAVE_FAILED + e.code().message());
    }
    CleanResult result;
    if (auto const error = run_engine(name, result, [&] {
            return metadata::strip_metadata(name, in, out->fd(), progress);
        })) {
        return failure(name, *error);
    }
    try {
        auto const path = out->commit(name);
        saved.add(path);
        result.out = folder.empty() ? path.filename().string() : path.string();
    } catch (fs::filesystem_error const& e) {
        return failure(name, SAVE_FAILED + e.code().message());
    }
    result.name = name;
    return result;
}

struct OpenedInput {
    support::Fd fd;
    mode_t mode = 0;
    std::string error;  // why there is no descriptor
};

// Opens a regular file for cleaning; anything else gets its sentence at once.
OpenedInput open_input(fs::path const& path)
{
    OpenedInput in;
    // Non-blocking, so that a FIFO cannot hold the call before we see what it is.
    support::Fd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        in.error = reason(errno);
    } else if (S_ISDIR(st.st_mode)) {
        in.error = reason(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        in.error = metadata::unsupported_type();  // a FIFO, a device, a socket
    } else {
        in.fd = std::move(fd);
        in.mode = st.st_mode;
    }
    return in;
}

// The progress of a batch of `count` files: each file's own percentage, a finished file
// counting as whole, told on as their mean whenever a file reports. Callable from the
// workers at once.
class BatchProgress {
  public:
    BatchProgress(std::size_t count, metadata::Progress const& sink)
        : sink_(sink), percent_(count, 0)
    {
    }

    // What the file at `index` reports through; none when nobody listens.
    metadata::Progress of(std::size_t index)
    {
        if (!sink_ || index >= percent_.size()) {
            return {};
        }
        if (percent_.size() == 1) {
            return sink_;
        }
        return [this, index](int percent) { update(index, percent, true); };
    }
    void finished(std::size_t index)
    {
        if (sink_ && percent_.size() > 1 && index < percent_.size()) {
            update(index, 100, false);
        }
    }

  private:
    void update(std::size_t index, int percent, bool tell)
    {
        int mean = 0;
        {
            std::lock_guard lock{mutex_};
            percent_[index] = percent;
            long total = 0;
            for (int p : percent_) {
                total += p;
            }
            mean = static_cast<int>(total / static_cast<long>(percent_.size()));
            if (!tell || mean <= told_) {
                return;
            }
            told_ = mean;
        }
        sink_(mean);
    }

    metadata::Progress const& sink_;
    std::mutex mutex_;
    std::vector<int> percent_;
    int told_ = -1;
};

}  // namespace

json to_json(CleanResult const& r)
{
    if (!r.error.empty()) {
        return {{"name", r.name}, {"error", r.error}};
    }
    if (!r.note.empty()) {
        return {{"name", r.name}, {"note", r.note}};
    }
    json found = json::array();
    for (auto const& f : r.found) {
        found.push_back({{"label", f.label},
                         {"group", metadata::group_name(f.group)},
                         {"name", f.name},
                         {"value", f.value}});
    }
    json record{{"name", r.name}, {"removed", r.removed}, {"found", std::move(found)}};
    if (!r.out.empty()) {
        record["out"] = r.out;
    }
    return record;
}

json to_json(Skipped const& skipped)
{
    return {
        {"copies", skipped.copies}, {"unsupported", skipped.unsupported}, {"links", skipped.links}};
}

void Api::clean_paths(std::vector<fs::path> const& paths,
                      std::function<void(std::size_t, CleanResult)> const& deliver,
                      metadata::Progress const& progress, fs::path const& into, Work work)
{
    BatchProgress batch{paths.size(), progress};
    pool_.map_ordered(
        paths.size(),
        [&](std::size_t i) {
            // Shutting down: the files not yet started are left as they are.
            if (support::stop_requested()) {
                return CleanResult{};
            }
            auto result = _do_path(paths[i], into, batch.of(i), work);
            batch.finished(i);
            if (!result.error.empty() && support::stop_requested()) {
                return CleanResult{};  // cut short: its failure says nothing of the file
            }
            return result;
        },
        deliver);
}

json Api::pick_clean(metadata::Progress const& progress, Rows const& rows)
{
    return clean_files(desktop_.pick_files(), progress, rows);
}

json Api::pick_inspect()
{
    auto const paths = desktop_.pick_files();
    if (paths.empty()) {
        return {{"cancelled", true}};
    }
    std::vector<CleanResult> results(paths.size());
    clean_paths(
        paths, [&](std::size_t i, CleanResult r) { results[i] = std::move(r); }, {}, {},
        Work::Inspect);
    if (support::stop_requested()) {
        return {{"cancelled", true}};
    }
    return batch(results);
}

json Api::clean_files(std::vector<fs::path> const& paths, metadata::Progress const& progress,
                      Rows const& rows)
{
    if (paths.empty()) {
        return {{"cancelled", true}};
    }
    return clean_batch(paths, false, progress, rows);
}

json Api::clean_batch(std::vector<fs::path> const& items, bool dropped,
                      metadata::Progress const& progress, Rows const& rows)
{
    std::error_code ec;
    std::vector<char> is_folder(items.size());
    std::size_t total = 0;  // steps, for the count the page shows
    for (std::size_t i = 0; i < items.size(); ++i) {
        is_folder[i] = fs::is_directory(items[i], ec);
        total += !is_folder[i] ? 1 : rows ? FolderWalk::count(items[i]) : 0;
    }
    auto const downloads = [&] {
        auto folder = desktop_.downloads_dir();
        fs::create_directories(folder, ec);  // a fresh account may have none yet
        return folder;
    };
    std::vector<CleanResult> results;
    std::size_t done = 0;
    auto const step = [&](CleanResult const* row) {
        ++done;
        if (rows) {
            rows(row, done, std::max(done, total));
        }
    };
    auto const add = [&](CleanResult row) {
        if (row.name.empty()) {
            return;  // stopped before it was done
        }
        results.push_back(std::move(row));
        step(&results.back());
    };
    std::vector<fs::path> run;
    auto const clean_run = [&] {
        if (!run.empty()) {
            clean_paths(
                run, [&](std::size_t, CleanResult r) { add(std::move(r)); }, progress,
                dropped ? downloads() : fs::path{});
        }
        run.clear();
    };
    Skipped skipped;
    bool walked = false;
    for (std::size_t i = 0; i < items.size() && !support::stop_requested(); ++i) {
        if (!is_folder[i]) {
            run.push_back(items[i]);
            continue;
        }
        clean_run();
        auto const before = results.size();
        auto const s = clean_folder(
            items[i], downloads(), [&](CleanResult r) { add(std::move(r)); }, progress,
            [&] { step(nullptr); });
        walked = true;
        skipped.copies += s.copies;
        skipped.unsupported += s.unsupported;
        skipped.links += s.links;
        if (results.size() == before && !support::stop_requested()) {
            CleanResult note;
            note.name = shown_name(items[i]);
            note.note = NOTHING_TO_CLEAN;
            add(std::move(note));
        }
    }
    clean_run();
    if (support::stop_requested()) {
        return {{"cancelled", true}};  // shutting down: nobody is left to see the rest
    }
    auto reply = batch(results);
    if (walked) {
        reply["skipped"] = to_json(skipped);
    }
    return reply;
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
    return batch({pool_.run([&] { return _do_bytes(file, *data, folder); })});
}

json Api::clean_dropped_file(fs::path const& path, metadata::Progress const& progress)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        return clean_batch({path}, true, progress, {});
    }
    // What the page could not have read (a vanished or unreadable file) fails the call, as a
    // failed read in the page does. What opens here is what the engine reads.
    auto input = open_input(path);
    if (!input.fd) {
        throw std::runtime_error("Could not read the dropped file.");
    }
    auto const folder = desktop_.downloads_dir();
    fs::create_directories(folder, ec);
    auto const name = path.filename().string();
    return batch({pool_.run([&] {
        try {
            return clean_into(name, metadata::Input{input.fd.get()}, -1, folder, input.mode, saved_,
                              progress);
        } catch (...) {
            return failure(name, UNEXPECTED);
        }
    })});
}

json Api::take_drop() { return held_.hold_dropped(desktop_.take_dropped()); }

json Api::clean_drop(std::string const& tokens, metadata::Progress const& progress,
                     Rows const& rows)
{
    std::vector<fs::path> paths;
    for (std::size_t from = 0; from <= tokens.size();) {
        auto const comma = std::min(tokens.find(',', from), tokens.size());
        auto path = held_.take_dropped(tokens.substr(from, comma - from));
        if (!path) {
            throw std::invalid_argument("No such dropped file.");
        }
        paths.push_back(std::move(*path));
        from = comma + 1;
    }
    return clean_batch(paths, true, progress, rows);
}

void Api::hold_opened(std::vector<fs::path> files) { held_.hold_opened(std::move(files)); }

json Api::clean_opened(metadata::Progress const& progress, Rows const& rows)
{
    return clean_files(held_.take_opened(), progress, rows);
}

Skipped Api::clean_folder(fs::path const& folder, std::optional<fs::path> const& into,
                          std::function<void(CleanResult)> const& deliver,
                          metadata::Progress const& progress, std::function<void()> const& skip,
                          Work work)
{
    // The count only feeds the progress: a walk's steps, counted from the listings first.
    BatchProgress told{progress ? FolderWalk::count(folder) : 0, progress};
    FolderWalk walk{folder, into};
    std::size_t steps = 0;
    pool_.map_stream(
        [&]() -> std::optional<std::pair<std::size_t, Walked>> {
            // Shutting down: the rest of the folder is left as it is.
            if (support::stop_requested()) {
                return std::nullopt;
            }
            auto step = walk.next();
            if (!step) {
                return std::nullopt;
            }
            return std::pair{steps++, std::move(*step)};
        },
        [&](std::pair<std::size_t, Walked>& step) -> std::optional<CleanResult> {
            auto const& [index, walked] = step;
            std::optional<CleanResult> row;
            if (!walked.skipped && !support::stop_requested()) {
                row = _do_walked(walked, told.of(index), work);
            }
            told.finished(index);
            return row;
        },
        [&](std::size_t, std::optional<CleanResult> row) {
            if (row) {
                deliver(std::move(*row));
            } else if (skip) {
                skip();
            }
        });
    return walk.skipped();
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

CleanResult Api::_do_path(fs::path const& path, fs::path const& folder,
                          metadata::Progress const& progress, Work work)
{
    auto const name = path.filename().string();
    try {
        auto const input = open_input(path);
        if (!input.fd) {
            return failure(name, input.error);
        }
        if (work == Work::Inspect) {
            return inspect(name, metadata::Input{input.fd.get()});
        }
        return clean_into(name, metadata::Input{input.fd.get()}, -1,
                          folder.empty() ? path.parent_path() : folder, input.mode, saved_,
                          progress);
    } catch (...) {
        return failure(name, UNEXPECTED);  // out of memory for the result itself
    }
}

CleanResult Api::_do_walked(Walked const& walked, metadata::Progress const& progress, Work work)
{
    try {
        if (!walked.file) {
            return failure(walked.name, walked.error);
        }
        if (work == Work::Inspect) {
            return inspect(walked.name, metadata::Input{walked.file.get()});
        }
        return clean_into(walked.name, metadata::Input{walked.file.get()}, walked.out_dir->get(),
                          walked.out_folder, walked.mode, saved_, progress);
    } catch (...) {
        return failure(walked.name, UNEXPECTED);
    }
}

CleanResult Api::_do_bytes(std::string const& name, metadata::ByteView data, fs::path const& folder)
{
    try {
        OpenedInput input;
        input.fd = support::memory_file("korvello-dropped", data);
        if (!input.fd) {
            return failure(name, UNEXPECTED);
        }
        input.mode = S_IRUSR | S_IWUSR;
        return clean_into(name, metadata::Input{input.fd.get()}, -1, folder, input.mode, saved_);
    } catch (...) {
        return failure(name, UNEXPECTED);
    }
}

}  // namespace korvello::app
