#include "app/gtk/appearance.h"

#include "app/gtk/glib.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace korvello::app::gtk {
namespace {

constexpr char const* PORTAL = "org.freedesktop.portal.Desktop";
constexpr char const* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr char const* SETTINGS = "org.freedesktop.portal.Settings";
constexpr char const* APPEARANCE = "org.freedesktop.appearance";
constexpr char const* SCHEME = "color-scheme";
constexpr int PORTAL_TIMEOUT_MS = 2000;

// The portal's values: 0 no preference, 1 prefers dark, 2 prefers light.
void apply(GVariant* value)
{
    // Read wraps the value in one variant more than the change signal does.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        auto const scheme = g_variant_get_uint32(v);
        if (scheme == 1 || scheme == 2) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         scheme == 1 ? TRUE : FALSE, nullptr);
        }
    }
    g_variant_unref(v);
}

void on_changed(GDBusConnection*, char const*, char const*, char const*, char const*,
                GVariant* parameters, gpointer) noexcept
{
    char const* ns = nullptr;
    char const* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_str_equal(ns, APPEARANCE) && g_str_equal(key, SCHEME)) {
        apply(value);
    }
    g_variant_unref(value);
}

void on_read(GObject* bus, GAsyncResult* result, gpointer) noexcept
{
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (!reply) {
        return;  // no portal, or one without the setting
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) noexcept
{
    GPtr<GDBusConnection> bus{g_bus_get_finish(result, nullptr)};
    if (!bus) {
        return;
    }
    // The subscription lasts as long as the process; the connection stays open for it.
    g_dbus_connection_signal_subscribe(bus.get(), PORTAL, SETTINGS, "SettingChanged", PORTAL_PATH,
                                       APPEARANCE, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr,
                                       nullptr);
    g_dbus_connection_call(bus.get(), PORTAL, PORTAL_PATH, SETTINGS, "Read",
                           g_variant_new("(ss)", APPEARANCE, SCHEME), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, PORTAL_TIMEOUT_MS, nullptr, on_read,
                           nullptr);
    static_cast<void>(bus.release());
}

}  // namespace

void follow_colour_scheme()
{
    // Only a bus already running: the window never starts one to ask.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
        return;
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}  // namespace korvello::app::gtk
