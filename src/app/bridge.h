// The part of the window's bridge that needs no display: dispatching a page call to Api and
// running calls on worker threads.
#pragma once

#include "app/api.h"

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvello::app {

// What goes back to the page for one call: the reply as JSON text, or the reason it failed.
struct BridgeReply {
    bool ok = false;
    std::string body;  // JSON text when ok, otherwise the error message
};

// Runs the operation `name` with `args` (a JSON array). Never throws: a failing operation,
// an unknown name or arguments of the wrong shape give ok false.
BridgeReply dispatch(Api& api, std::string const& name, nlohmann::json const& args);

// The reply of one call of `operation`: its JSON, or ok false with what it threw.
BridgeReply run_call(std::function<nlohmann::json()> const& operation);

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
