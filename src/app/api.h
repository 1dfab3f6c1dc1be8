// The bridge object: the operations the page may call, JSON in and out. bridge.h lists them.
#pragma once

#include "app/desktop.h"
#include "app/held_files.h"
#include "app/http.h"
#include "app/saved_files.h"
#include "app/update.h"
#include "app/version.h"
#include "app/walk.h"
#include "metadata/metadata.h"
#include "support/worker_pool.h"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvello::app {

// One file's outcome for the page: {name, out, removed, found} or {name, error}; a file
// inspected without cleaning has no `out`. `found` lists the findings, each as {label,
// group, name, value}; a copy that was saved was read back and holds none of them.
// A third shape, {name, note}, is a row about a folder that held nothing to clean.
struct CleanResult {
    std::string name;
    std::string out;
    std::vector<std::string> removed;
    std::vector<metadata::Finding> found;
    bool already_clean = false;  // the engine found nothing to remove; the page reads `removed`
    std::string error;           // set for the failure shape
    std::string note;            // set for the note shape
};
nlohmann::json to_json(CleanResult const& result);

// A folder's counts of what it skipped, as {copies, unsupported, links}.
nlohmann::json to_json(Skipped const& skipped);

// What the operations on files on disk do with each file: clean it, or only read what it
// holds (inspect), writing nothing.
enum class Work { Clean, Inspect };

// Tells the page how a batch goes while it runs: each of its steps in the order of the
// input, with the step's row (none for a file a folder skipped), how many steps are done
// and how many there are. Called on the calling thread, one step at a time.
using Rows = std::function<void(CleanResult const* row, std::size_t done, std::size_t total)>;

class Api {
  public:
    // `source` is where updates come from and files are cleaned on `pool`, shared by every
    // call that cleans; tests name their own.
    Api(Desktop& desktop, HttpClient& http, UpdateSource source = built_in_source(),
        support::WorkerPool& pool = support::WorkerPool::shared())
        : desktop_(desktop), updater_(http, std::move(source)), pool_(pool)
    {
    }

    // The operations that clean files on disk tell `progress` how far they have come, in
    // percent, while a long file (a video) is being cleaned; a batch counts its files alike.
    // Every file the host holds (picked, dropped, handed to the application) is opened once
    // and reaches the engine as that descriptor; the page only ever receives rows.
    nlohmann::json pick_clean(metadata::Progress const& progress = {}, Rows const& rows = {});
    // A BatchReply for picked files inspected: their findings, nothing written.
    nlohmann::json pick_inspect();
    // A BatchReply for files chosen outside the page (its command line, Open With), cleaned
    // as if picked, a folder among them as a dropped one; {cancelled} for none.
    nlohmann::json clean_files(std::vector<std::filesystem::path> const& paths,
                               metadata::Progress const& progress = {}, Rows const& rows = {});
    // Content the page read itself, as a data URL: cleaned from a memory file into Downloads.
    nlohmann::json clean_dropped(std::string const& name, std::string const& dataurl);
    // Shows `path` in the file manager when this Api saved it; anything else is ignored.
    nlohmann::json reveal(std::string const& path);
    nlohmann::json check_update();
    nlohmann::json install_update(std::string const& url);

    // The files dropped on the window since the last call, held here: [{token, name}].
    nlohmann::json take_drop();
    // Cleans the dropped files behind `tokens` (comma-separated) as one batch on the pool,
    // each as clean_dropped_file does; a file that can no longer be read gets a failure row.
    // Throws std::invalid_argument, before cleaning anything, for a token take_drop did not
    // give or already used.
    nlohmann::json clean_drop(std::string const& tokens, metadata::Progress const& progress = {},
                              Rows const& rows = {});
    // Files handed to the application (its command line, Open With), held until the page
    // asks with clean_opened, which cleans them as if picked; {cancelled} for none.
    void hold_opened(std::vector<std::filesystem::path> files);
    bool holds_opened() { return held_.holds_opened(); }
    nlohmann::json clean_opened(metadata::Progress const& progress = {}, Rows const& rows = {});

    // A file the window received from a drop, cleaned from disk into Downloads; a folder's
    // files go into one new "(clean)" folder there, in its layout, a result for each, and
    // the reply's `skipped` counts what it left alone. Throws std::runtime_error when it
    // cannot be read, as a failed read in the page fails.
    nlohmann::json clean_dropped_file(std::filesystem::path const& path,
                                      metadata::Progress const& progress = {});

    // Cleans each of `paths` beside itself on the pool and hands its result to
    // `deliver(i, result)` in the order of `paths`. Once a stop is requested, a file not
    // started or cut short is handed over as a result with an empty name.
    // Copies go into `into` when it is set.
    void clean_paths(std::vector<std::filesystem::path> const& paths,
                     std::function<void(std::size_t, CleanResult)> const& deliver,
                     metadata::Progress const& progress = {},
                     std::filesystem::path const& into = {}, Work work = Work::Clean);

    // Cleans the files under `folder` on the pool, each copy beside its original, or with
    // `into` set in a new "(clean)" folder there in the folder's layout. Hands each row to
    // `deliver` in name order, a folder that could not be read to its end among them, and
    // returns what it skipped; `skip` hears of each file skipped, in its place in the order.
    // Links inside the folder are never followed.
    Skipped clean_folder(std::filesystem::path const& folder,
                         std::optional<std::filesystem::path> const& into,
                         std::function<void(CleanResult)> const& deliver,
                         metadata::Progress const& progress = {},
                         std::function<void()> const& skip = {}, Work work = Work::Clean);
    // Cleans one step of a walk: the file it opened, into the folder it chose.
    CleanResult _do_walked(Walked const& walked, metadata::Progress const& progress = {},
                           Work work = Work::Clean);

    // Cleans the file at `path` into `folder`, or beside it when `folder` is empty. The one
    // entry point for a file on disk: no state, safe to call from many threads at once, and
    // whatever goes wrong becomes this file's result.
    CleanResult _do_path(std::filesystem::path const& path,
                         std::filesystem::path const& folder = {},
                         metadata::Progress const& progress = {}, Work work = Work::Clean);
    // The same for content in memory (a data URL the page sent), through a memory file; its
    // copy is private (0600).
    CleanResult _do_bytes(std::string const& name, metadata::ByteView data,
                          std::filesystem::path const& folder);

    // Calls the operation `name` of the bridge's table with the JSON `args` (an array of
    // texts, as many as the operation takes), telling `progress` where it reports any.
    // Throws std::invalid_argument for an unknown operation or arguments of the wrong shape.
    nlohmann::json call(std::string_view name, nlohmann::json const& args,
                        metadata::Progress const& progress = {}, Rows const& rows = {});

  private:
    // Cleans `items` in their order: runs of files together on the pool, beside themselves
    // or, `dropped`, into Downloads; each folder in turn into a new "(clean)" folder in
    // Downloads, or a note row when it held nothing to clean. The reply adds `skipped` when
    // a folder was walked.
    nlohmann::json clean_batch(std::vector<std::filesystem::path> const& items, bool dropped,
                               metadata::Progress const& progress, Rows const& rows);

    Desktop& desktop_;
    Updater updater_;
    SavedFiles saved_;
    HeldFiles held_;
    support::WorkerPool& pool_;
};

}  // namespace korvello::app
