// The page: markup, one style sheet and one script, built into the program.
#pragma once

#include <string_view>

namespace korvello::page {

// Holds the placeholder "__VERSION__" once, in the footer.
extern std::string_view const HTML;

}  // namespace korvello::page
