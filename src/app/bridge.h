// The bridge's operations in one table, and the part of the bridge that needs no display:
// calling an operation by name and running calls on worker threads. The window dispatches
// from the table, and the page's script and its test stand-in are generated from it.
#pragma once

#include "app/api.h"

#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace korvello::app {

// The kinds of argument the page passes; the script turns whatever it is given into these.
enum class ArgKind { Text };
// Where an operation runs: the main thread (it reads what only that thread may touch) or a
// worker of its own (it may take minutes, or wait for the person).
enum class Thread { Main, Worker };

struct Operation {
    std::string_view name;
    nlohmann::json (*handler)(Api& api, std::vector<std::string> const& args,
                              metadata::Progress const& progress, Rows const& rows);
    std::span<ArgKind const> args;  // how many it takes, and of which kind
    Thread thread;
    // Tells the page how far it has come, and each batch row as it is done, for the busy
    // row named by its first argument (a drop's tokens), or by the operation's name when it
    // takes none.
    bool progress;
};

// Every operation the page may call, in the order the page's script lists them.
std::span<Operation const> operations();
// The operation called `name`, or null.
Operation const* find_operation(std::string_view name);
// The busy row a call's progress is told for.
std::string progress_row(Operation const& op, nlohmann::json const& args);
// The table as the page's script and its stand-in read it: [[name, [kind, ...]], ...].
nlohmann::json operations_json();

// What goes back to the page for one call: the reply as JSON text, or the reason it failed.
struct BridgeReply {
    bool ok = false;
    std::string body;  // JSON text when ok, otherwise the error message
};

// Runs the operation `name` with `args` (a JSON array) through Api::call. Never throws: a
// failing operation, an unknown name or arguments of the wrong shape give ok false.
BridgeReply dispatch(Api& api, std::string const& name, nlohmann::json const& args,
                     metadata::Progress const& progress = {}, Rows const& rows = {});

// What the page hears of a batch step: {done, total} and, when the step has one, `result`.
nlohmann::json row_event(CleanResult const* row, std::size_t done, std::size_t total);

// Runs each job on its own thread, so a long call never holds up another. Finished threads
// are joined on the next run(); the destructor joins the rest, waiting for running jobs.
class Workers {
  public:
    Workers() = default;
    ~Workers();
    Workers(Workers const&) = delete;
    Workers& operator=(Workers const&) = delete;

    void run(std::function<void()> job);

  private:
    void reap();

    std::mutex mutex_;
    std::list<std::jthread> threads_;
    std::vector<std::thread::id> finished_;
};

}  // namespace korvello::app
