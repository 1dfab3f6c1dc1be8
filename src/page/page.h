// The page: markup, one style sheet and one script, and the bridge script that goes before
// it, built into the program.
#pragma once

#include <string_view>

namespace korvello::page {

// Holds the placeholders "__VERSION__" (in the footer) and "__UPDATES__" (on the root element).
extern std::string_view const HTML;
// Injected before the page's own script: window.korvello.api, one function per operation of
// the bridge's table, and the ready event.
extern std::string_view const BRIDGE_SCRIPT;
// The page's texts for translation, as the build found them: a JSON array of [msgid] and
// [msgid, plural].
extern std::string_view const MESSAGES;

}  // namespace korvello::page
