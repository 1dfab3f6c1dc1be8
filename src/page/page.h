// The page: markup, one style sheet and one script, built into the program.
#pragma once

#include <string_view>

namespace korvello::page {

// Holds the placeholders "__VERSION__" (in the footer) and "__UPDATES__" (on the root element).
extern std::string_view const HTML;

}  // namespace korvello::page
