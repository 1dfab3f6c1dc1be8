/*
 * Adds window actions with their accelerators and builds the keyboard shortcuts window. Pick and
 * clear only send an event name to the page through `tell_page`; close and help act on the window
 * itself. The window and callback live in one Context stored as data on the window, so each
 * action's handler reads it and it is freed with the window. show_shortcuts builds the window from
 * the GtkBuilder string and sets each object's title in the user's language by its id.
 */
#include "app/gtk/shortcuts.h"

#include "app/gtk/glib.h"
#include "app/l10n.h"

#include <array>

namespace korvello::app::gtk {
namespace {

// The shortcuts window, in GtkBuilder's words: one section, the groups a person looks for.
// Their titles are put in by show_shortcuts, in the user's language.
constexpr char const* SHORTCUTS_UI = R"XML(<interface>
  <object class="GtkShortcutsWindow" id="shortcuts">
    <property name="modal">1</property>
    <child>
      <object class="GtkShortcutsSection">
        <property name="visible">1</property>
        <property name="section-name">shortcuts</property>
        <child>
          <object class="GtkShortcutsGroup" id="files">
            <property name="visible">1</property>
            <child>
              <object class="GtkShortcutsShortcut" id="pick">
                <property name="visible">1</property>
                <property name="accelerator">&lt;Primary&gt;o</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut" id="clear">
                <property name="visible">1</property>
                <property name="accelerator">&lt;Primary&gt;l Delete</property>
              </object>
            </child>
          </object>
        </child>
        <child>
          <object class="GtkShortcutsGroup" id="window">
            <property name="visible">1</property>
            <child>
              <object class="GtkShortcutsShortcut" id="help">
                <property name="visible">1</property>
                <property name="accelerator">F1 &lt;Primary&gt;question</property>
              </object>
            </child>
            <child>
              <object class="GtkShortcutsShortcut" id="close">
                <property name="visible">1</property>
                <property name="accelerator">&lt;Primary&gt;w &lt;Primary&gt;q</property>
              </object>
            </child>
          </object>
        </child>
      </object>
    </child>
  </object>
</interface>)XML";

// Shared by every action's handler through the signal's user data; owned by the window's data.
struct Context {
    GtkWindow* window;
    std::function<void(char const*)> tell_page;
};

void show_shortcuts(GtkWindow* parent)
{
    auto builder = adopt(gtk_builder_new_from_string(SHORTCUTS_UI, -1));
    auto const title = [&](char const* id, std::string const& text) {
        // The ids must match those in SHORTCUTS_UI; the title is set on the object with that id.
        g_object_set(gtk_builder_get_object(builder.get(), id), "title", text.c_str(), nullptr);
    };
    title("shortcuts", tr("Keyboard Shortcuts"));
    title("files", tr("Files"));
    title("pick", tr("Choose files to clean"));
    title("clear", tr("Clear the list"));
    title("window", tr("Window"));
    title("help", tr("Show the shortcuts"));
    title("close", tr("Close Korvello"));
    auto* shortcuts = GTK_WINDOW(gtk_builder_get_object(builder.get(), "shortcuts"));
    // Transient and destroyed with the main window, so it never outlives it.
    gtk_window_set_transient_for(shortcuts, parent);
    gtk_window_set_destroy_with_parent(shortcuts, TRUE);
    gtk_window_present(shortcuts);
}

}  // namespace

void add_shortcuts(GtkApplication* app, GtkWindow* window,
                   std::function<void(char const*)> const& tell_page)
{
    using Handler = void (*)(GSimpleAction*, GVariant*, gpointer);
    struct Entry {
        char const* name;
        Handler activate;
        // Up to two accelerators and the null that ends the list
        // gtk_application_set_accels_for_action reads.
        std::array<char const*, 3> accels;
    };
    // clang-format off
    static constexpr std::array ENTRIES{
        Entry{"pick", +[](GSimpleAction*, GVariant*, gpointer c) noexcept {
                  // Handlers are captureless lambdas turned into plain function pointers with `+`,
                  // so they fit the constexpr table and GLib's C callback type.
                  contained([&] { static_cast<Context*>(c)->tell_page("korvellopick"); });
              }, {"<Primary>o", nullptr, nullptr}},
        Entry{"clear", +[](GSimpleAction*, GVariant*, gpointer c) noexcept {
                  contained([&] { static_cast<Context*>(c)->tell_page("korvelloclear"); });
              }, {"<Primary>l", "Delete", nullptr}},
        Entry{"close", +[](GSimpleAction*, GVariant*, gpointer c) noexcept {
                  // Only a GTK C call, so no contained guard is needed.
                  gtk_window_close(static_cast<Context*>(c)->window);
              }, {"<Primary>w", "<Primary>q", nullptr}},
        Entry{"show-help-overlay", +[](GSimpleAction*, GVariant*, gpointer c) noexcept {
                  contained([&] { show_shortcuts(static_cast<Context*>(c)->window); });
              }, {"F1", "<Primary>question", nullptr}},
    };
    // clang-format on
    auto* context = new Context{window, tell_page};
    // The window's data owns the Context: its destroy notify deletes it when the window is
    // finalized or the key is set again.
    g_object_set_data_full(G_OBJECT(window), "korvello-shortcuts", context,
                           [](gpointer c) noexcept { delete static_cast<Context*>(c); });
    for (auto const& entry : ENTRIES) {
        // The action map takes its own reference, so adopt's unref at the end of each pass leaves
        // the action with the window.
        auto action = adopt(g_simple_action_new(entry.name, nullptr));
        g_signal_connect(action.get(), "activate", G_CALLBACK(entry.activate), context);
        g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action.get()));
        // Actions in the window's map are reached as `win.` plus the name, e.g. `win.clear` bound
        // to <Primary>l and Delete.
        std::string const detailed = std::string{"win."} + entry.name;
        gtk_application_set_accels_for_action(app, detailed.c_str(), entry.accels.data());
    }
}

}  // namespace korvello::app::gtk
