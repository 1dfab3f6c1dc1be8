// Small GLib helpers the window's files share: owners for GLib handles, a guard for C
// callbacks, and the hand-over to the main loop.
#pragma once

#include "support/fd.h"

#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

namespace korvello::app::gtk {

template <class T> using GPtr = std::unique_ptr<T, support::Deleter<&g_object_unref>>;
using GChars = std::unique_ptr<char, support::Deleter<&g_free>>;
using GErrorPtr = std::unique_ptr<GError, support::Deleter<&g_error_free>>;

// Owns a new object.
template <class T> GPtr<T> adopt(T* p) { return GPtr<T>{p}; }
// Owns a reference to a borrowed one.
template <class T> GPtr<T> share(T* p)
{
    return GPtr<T>{p ? static_cast<T*>(g_object_ref(p)) : nullptr};
}

// GLib calls back through C frames, which no exception may cross. A callback's body runs
// here: what it throws (memory running out, in practice) ends it, and `recover`, which must
// not throw, answers the event instead.
template <class Body, class Recover> void contained(Body&& body, Recover&& recover) noexcept
{
    try {
        body();
    } catch (...) {
        recover();
    }
}
template <class Body> void contained(Body&& body) noexcept
{
    contained(std::forward<Body>(body), [] {});
}

// Runs `fn` on the main loop. Callable from any thread.
void post_to_main(std::function<void()> fn);

bool on_main_thread();

}  // namespace korvello::app::gtk
