/*
 * Hands callables to the default main loop and tells whether the caller owns that loop.
 */
#include "app/gtk/glib.h"

namespace korvello::app::gtk {

void post_to_main(std::function<void()> fn)
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) noexcept -> gboolean {
            contained([p] { (*static_cast<std::function<void()>*>(p))(); });
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer p) noexcept { delete static_cast<std::function<void()>*>(p); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace korvello::app::gtk
