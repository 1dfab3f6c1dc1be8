#include "app/bridge.h"

#include <algorithm>
#include <exception>

namespace korvello::app {

BridgeReply run_call(std::function<nlohmann::json()> const& operation)
{
    try {
        // A file name need not be UTF-8; the page gets U+FFFD in its place rather than no reply.
        auto const reply = operation();
        return {true, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    } catch (std::exception const& e) {
        return {false, e.what()};
    }
}

BridgeReply dispatch(Api& api, std::string const& name, nlohmann::json const& args)
{
    return run_call([&] { return api.call(name, args); });
}

Workers::~Workers()
{
    std::list<std::jthread> threads;
    {
        std::lock_guard lock{mutex_};
        threads.swap(threads_);
    }
    // Joined outside the lock: a finishing job takes it to record itself.
    threads.clear();
}

void Workers::run(std::function<void()> job)
{
    reap();
    std::lock_guard lock{mutex_};
    threads_.emplace_back([this, job = std::move(job)] {
        // A job's reply goes with whatever it threw (memory running out, in practice); the
        // application goes on, and the thread is still reaped.
        try {
            job();
        } catch (...) {
        }
        std::lock_guard done{mutex_};
        finished_.push_back(std::this_thread::get_id());
    });
}

void Workers::reap()
{
    std::list<std::jthread> done;
    {
        std::lock_guard lock{mutex_};
        for (auto it = threads_.begin(); it != threads_.end();) {
            auto const next = std::next(it);
            if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
                done.splice(done.end(), threads_, it);
            }
            it = next;
        }
        finished_.clear();
    }
    done.clear();
}

}  // namespace korvello::app
