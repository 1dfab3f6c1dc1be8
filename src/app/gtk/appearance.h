// The desktop's light or dark preference, followed by the window and the page.
#pragma once

namespace korvello::app::gtk {

// Makes GTK prefer its dark theme while the desktop's colour scheme (the freedesktop
// settings portal's org.freedesktop.appearance color-scheme) prefers dark, now and as it
// changes; WebKit hands GTK's preference to the page as prefers-color-scheme. A theme dark
// by name or by the user's GTK settings stays as it is. Call once, on the main thread,
// after GTK is initialised; without a portal nothing changes.
void follow_colour_scheme();

}  // namespace korvello::app::gtk
