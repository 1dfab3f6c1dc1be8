// The sentences and labels that the engine and the host's core write in English and that
// the window and the command line show: the templates they are translated by where shown.
#pragma once

#include <span>

namespace korvello::app {

// A text as its source writes it: a whole text, or a C format whose %s parts are other
// texts or names and whose %d part is a count (then `plural` is its form for many).
struct ShownText {
    char const* msgid;
    char const* plural = nullptr;
};

// The marks the template's extraction looks for (xgettext -kshown -kshown_plural:1,2).
constexpr ShownText shown(char const* msgid) { return {msgid}; }
constexpr ShownText shown_plural(char const* one, char const* many) { return {one, many}; }

std::span<ShownText const> shown_texts();

}  // namespace korvello::app
