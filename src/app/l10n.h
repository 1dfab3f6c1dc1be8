// Translations through gettext (the "korvello" domain): the host's own texts, the engine's
// sentences and labels translated where they are shown, and the page's catalogue.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::app {

inline constexpr char const* TEXT_DOMAIN = "korvello";

// Where the compiled catalogues of the program at `exe` are: <build>/locale in the build
// tree, <prefix>/share/locale when installed.
std::filesystem::path locale_dir(std::filesystem::path const& exe);

// Takes the locale from the environment, numbers apart (they stay C), and binds the domain
// to `dir`, in UTF-8 whatever the locale's own character set. Call once, before any thread
// starts.
void start_translations(std::filesystem::path const& dir);

// `msgid` in the user's language (itself where there is no translation).
std::string tr(char const* msgid);
// The form for `n` of the entry `one`/`many`, by the language's plural rule.
std::string trn(char const* one, char const* many, unsigned long n);

// `pattern` (a C format: %s and %d, or %1$s to reorder) with `args` put in, in order.
std::string fill(std::string_view pattern, std::vector<std::string> const& args);

// An English sentence or label from the engine or the host's core (a reason, "EXIF (12
// tags)", "word/media/image1.png: GPS location") in the user's language, matched against
// the shown texts' templates; a text no template matches stays as it is.
std::string shown(std::string_view english);

// The page's language, its direction ("ltr" or "rtl") and its catalogue, as the host hands
// them to the page at start: {messages: {msgid: text}, plurals: {msgid: {forms, index}},
// templates: [msgid...]}. `page_messages` is the page's own entries, [msgid] or
// [msgid, plural] each, as the build extracted them. Only entries with a translation are
// in `messages`; `index` gives the form for n < 200 and, as every rule repeats with a
// period of 100 from there, for 100 + n % 100.
struct PageLanguage {
    std::string lang = "en";
    std::string dir = "ltr";
    nlohmann::json catalogue = nlohmann::json::object();
};
PageLanguage page_language(nlohmann::json const& page_messages);

}  // namespace korvello::app
