/*
 * The bridge's table of operations, each pairing a name with a handler that unpacks checked text
 * arguments into one Api call, the argument kinds it takes, the thread it runs on and whether it
 * reports progress. A call looks its name up in the table, checks the JSON arguments against those
 * kinds and runs the handler. dispatch wraps that so any exception becomes a failed reply carrying
 * its message. Workers gives each job a thread of its own and joins finished threads later, with
 * one mutex shared by the jobs and the code that reaps them.
 */
#include "app/bridge.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

namespace korvello::app {
namespace {
using nlohmann::json;
using Args = std::vector<std::string>;
using metadata::Progress;
using R = Rows;

// The size must be written out because an empty std::array cannot deduce its element type.
constexpr std::array<ArgKind, 0> NONE{};
constexpr std::array ONE_TEXT{ArgKind::Text};
constexpr std::array TWO_TEXTS{ArgKind::Text, ArgKind::Text};

// clang-format off
constexpr std::array OPERATIONS{
    Operation{"pick_clean",
              [](Api& api, Args const&, Progress const& p, R const& r) { return api.pick_clean(p, r); },
              NONE, Thread::Worker, true},
    // Picked files' findings, nothing written.
    Operation{"pick_inspect",
              [](Api& api, Args const&, Progress const&, R const&) { return api.pick_inspect(); },
              NONE, Thread::Worker, false},
    Operation{"clean_dropped",
              [](Api& api, Args const& a, Progress const&, R const&) { return api.clean_dropped(a[0], a[1]); },
              TWO_TEXTS, Thread::Worker, false},
    // The files dropped on the window since the last drop was taken, as [{token, name}]; it
    // reads the drop the main thread holds.
    Operation{"take_drop",
              [](Api& api, Args const&, Progress const&, R const&) { return api.take_drop(); },
              NONE, Thread::Main, false},
    Operation{"clean_drop",
              [](Api& api, Args const& a, Progress const& p, R const& r) { return api.clean_drop(a[0], p, r); },
              ONE_TEXT, Thread::Worker, true},
    Operation{"clean_opened",
              [](Api& api, Args const&, Progress const& p, R const& r) { return api.clean_opened(p, r); },
              NONE, Thread::Worker, true},
    Operation{"reveal",
              [](Api& api, Args const& a, Progress const&, R const&) { return api.reveal(a[0]); },
              ONE_TEXT, Thread::Worker, false},
    Operation{"check_update",
              [](Api& api, Args const&, Progress const&, R const&) { return api.check_update(); },
              NONE, Thread::Worker, false},
    Operation{"install_update",
              [](Api& api, Args const& a, Progress const&, R const&) { return api.install_update(a[0]); },
              ONE_TEXT, Thread::Worker, false},
};
// clang-format on

char const* kind_name(ArgKind kind)
{
    // Text is the only kind; the empty return is reached only by a value outside the enumerators.
    switch (kind) {
    case ArgKind::Text:
        return "text";
    }
    return "";
}

// The arguments of a call of `op`, checked against the kinds it takes.
Args checked(Operation const& op, json const& args)
{
    if (!args.is_array()) {
        throw std::invalid_argument("arguments must be an array");
    }
    // Too many arguments fail here and too few fail in the loop. For example, clean_dropped given
    // ["a"] throws "argument 1 must be text", and given ["a", 2] throws the same.
    if (args.size() > op.args.size()) {
        throw std::invalid_argument("too many arguments");
    }
    Args texts;
    for (std::size_t i = 0; i < op.args.size(); ++i) {
        if (args.size() <= i || !args[i].is_string()) {
            throw std::invalid_argument("argument " + std::to_string(i) + " must be text");
        }
        texts.push_back(args[i].get<std::string>());
    }
    return texts;
}

}  // namespace

std::span<Operation const> operations() { return OPERATIONS; }

Operation const* find_operation(std::string_view name)
{
    auto const it = std::find_if(OPERATIONS.begin(), OPERATIONS.end(),
                                 [&](Operation const& op) { return op.name == name; });
    // Points into the static table, so it stays valid for the whole program.
    return it == OPERATIONS.end() ? nullptr : &*it;
}

std::string progress_row(Operation const& op, json const& args)
{
    // Runs before the arguments are checked, so a malformed first argument falls back to the name
    // instead of throwing. clean_drop with ["3,4"] reports on row "3,4"; clean_opened reports on
    // "clean_opened".
    if (!op.args.empty() && args.is_array() && !args.empty() && args[0].is_string()) {
        return args[0].get<std::string>();
    }
    return std::string{op.name};
}

json operations_json()
{
    auto list = json::array();
    for (auto const& op : OPERATIONS) {
        auto kinds = json::array();
        for (auto kind : op.args) {
            kinds.push_back(kind_name(kind));
        }
        // Each entry becomes [name, kinds], e.g. ["clean_dropped", ["text", "text"]].
        list.push_back({op.name, std::move(kinds)});
    }
    return list;
}

json Api::call(std::string_view name, json const& args, metadata::Progress const& progress,
               Rows const& rows)
{
    auto const* op = find_operation(name);
    if (!op) {
        throw std::invalid_argument("unknown operation");
    }
    // Checking first lets each handler index a[0] or a[1] without bounds checks.
    return op->handler(*this, checked(*op, args), progress, rows);
}

BridgeReply dispatch(Api& api, std::string const& name, json const& args,
                     metadata::Progress const& progress, Rows const& rows)
{
    try {
        // A file name need not be UTF-8; the page gets U+FFFD in its place rather than no reply.
        auto const reply = api.call(name, args, progress, rows);
        return {true, reply.dump(-1, ' ', false, json::error_handler_t::replace)};
    } catch (std::exception const& e) {
        return {false, e.what()};
    }
}

json row_event(CleanResult const* row, std::size_t done, std::size_t total)
{
    // A step without a row, such as a file a folder skipped, gives only {done, total}.
    json event{{"done", done}, {"total", total}};
    if (row) {
        event["result"] = to_json(*row);
    }
    return event;
}

Workers::~Workers()
{
    std::list<std::jthread> threads;
    {
        std::lock_guard lock{mutex_};
        // The threads are moved out under the lock; clearing them then joins each jthread, waiting
        // for running jobs.
        threads.swap(threads_);
    }
    // Joined outside the lock: a finishing job takes it to record itself.
    threads.clear();
}

void Workers::run(std::function<void()> job)
{
    // Reaping before each new job keeps the list from growing with threads that have already
    // finished.
    reap();
    std::lock_guard lock{mutex_};
    threads_.emplace_back([this, job = std::move(job)] {
        // A job's reply goes with whatever it threw (memory running out, in practice); the
        // application goes on, and the thread is still reaped.
        try {
            job();
        } catch (...) {
        }
        // run holds this mutex across emplace_back, so the thread is already listed before its id
        // can be recorded. The thread may still be returning when reaped; the join waits out that
        // last step.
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
        // Every recorded id is matched above, so none is lost by clearing.
        finished_.clear();
    }
    done.clear();
}

}  // namespace korvello::app
