#include "app/l10n.h"

#include "app/shown_texts.h"

#include <libintl.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <optional>
#include <regex>

namespace korvello::app {
namespace fs = std::filesystem;

namespace {

// Languages written from right to left, by their primary subtag.
constexpr std::string_view RTL_LANGUAGES[] = {"ar", "fa", "he", "ur", "ps", "yi", "ckb", "dv"};

// How many counts the page's plural tables spell out; every gettext rule repeats with a
// period of 100 from 100 on.
constexpr unsigned long PLURAL_PROBES = 200;

// A shown text's template as a pattern over the English it matches.
struct Template {
    ShownText text;
    std::regex english;
    std::vector<char> kinds;  // 's' or 'd', for each part in order
    std::size_t literal = 0;  // characters outside the parts: more is more specific
};

// The C format's parts of `pattern` in order: their kinds, and the pattern as a regular
// expression with a group for each.
std::optional<Template> compile(ShownText text, char const* pattern)
{
    static std::regex const special{R"([.^$|()\[\]{}*+?\\])"};
    Template t{text, {}, {}, 0};
    std::string re;
    std::string_view p{pattern};
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%' && i + 1 < p.size() && (p[i + 1] == 's' || p[i + 1] == 'd')) {
            t.kinds.push_back(p[i + 1]);
            re += p[i + 1] == 's' ? "(.+?)" : "([0-9]+)";
            ++i;
            continue;
        }
        re += std::regex_replace(std::string(1, p[i]), special, "\\$&");
        ++t.literal;
    }
    if (t.kinds.empty()) {
        return std::nullopt;
    }
    t.english = std::regex{re};
    return t;
}

std::vector<Template> const& templates()
{
    static std::vector<Template> const all = [] {
        std::vector<Template> list;
        for (auto const& text : shown_texts()) {
            for (char const* pattern : {text.msgid, text.plural}) {
                if (pattern) {
                    if (auto t = compile(text, pattern)) {
                        list.push_back(std::move(*t));
                    }
                }
            }
        }
        std::stable_sort(list.begin(), list.end(),
                         [](auto const& a, auto const& b) { return a.literal > b.literal; });
        return list;
    }();
    return all;
}

// The translation of `text` for `n`, or nothing when the catalogue has none.
std::optional<std::string> translated(ShownText const& text, unsigned long n)
{
    char const* const got = text.plural ? dngettext(TEXT_DOMAIN, text.msgid, text.plural, n)
                                        : dgettext(TEXT_DOMAIN, text.msgid);
    if (got == text.msgid || got == text.plural) {
        return std::nullopt;  // gettext hands back the English it was given
    }
    return std::string{got};
}

std::string header_field(std::string_view header, std::string_view name)
{
    auto const key = std::string{name} + ": ";
    auto at = header.find(key);
    if (at == std::string_view::npos || (at != 0 && header[at - 1] != '\n')) {
        return {};
    }
    at += key.size();
    return std::string{header.substr(at, header.find('\n', at) - at)};
}

}  // namespace

fs::path locale_dir(fs::path const& exe)
{
    auto const dir = exe.parent_path();
    std::error_code ec;
    if (fs::exists(dir / "CMakeCache.txt", ec)) {
        return dir / "locale";
    }
    return dir.parent_path() / "share" / "locale";
}

void start_translations(fs::path const& dir)
{
    std::setlocale(LC_ALL, "");
    // Numbers stay C: the engine reads the tools' "12.5" with strtod, and JSON is written
    // with points whatever the user's language writes.
    std::setlocale(LC_NUMERIC, "C");
    bindtextdomain(TEXT_DOMAIN, dir.c_str());
    bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
}

std::string tr(char const* msgid) { return dgettext(TEXT_DOMAIN, msgid); }

std::string trn(char const* one, char const* many, unsigned long n)
{
    return dngettext(TEXT_DOMAIN, one, many, n);
}

std::string fill(std::string_view pattern, std::vector<std::string> const& args)
{
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        if (pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t at = i + 1;
        std::size_t index = next;
        std::size_t digits = at;
        while (digits < pattern.size() &&
               std::isdigit(static_cast<unsigned char>(pattern[digits]))) {
            ++digits;
        }
        if (digits > at && digits < pattern.size() && pattern[digits] == '$') {
            index = std::stoul(std::string{pattern.substr(at, digits - at)}) - 1;
            at = digits + 1;
        }
        if (at < pattern.size() && (pattern[at] == 's' || pattern[at] == 'd')) {
            out += index < args.size() ? args[index] : "";
            next = index + 1;
            i = at;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

std::string shown(std::string_view english)
{
    std::string const text{english};
    for (auto const& entry : shown_texts()) {
        if (!entry.plural && text == entry.msgid) {
            return translated(entry, 1).value_or(text);
        }
    }
    std::smatch parts;
    for (auto const& t : templates()) {
        if (!std::regex_match(text, parts, t.english)) {
            continue;
        }
        std::vector<std::string> args;
        unsigned long count = 1;
        for (std::size_t i = 0; i < t.kinds.size(); ++i) {
            auto const part = parts[i + 1].str();
            if (t.kinds[i] == 'd') {
                count = std::stoul(part);
                args.push_back(part);
            } else {
                args.push_back(shown(part));  // a reason inside a reason, a member's label
            }
        }
        auto const pattern = translated(t.text, count);
        if (!pattern) {
            return text;
        }
        return fill(*pattern, args);
    }
    return text;
}

PageLanguage page_language(nlohmann::json const& page_messages)
{
    PageLanguage page;
    std::string_view const header = dgettext(TEXT_DOMAIN, "");
    auto lang = header_field(header, "Language");
    if (lang.empty()) {
        return page;  // no catalogue: the page as written
    }
    std::replace(lang.begin(), lang.end(), '_', '-');
    page.lang = lang;
    auto const primary = lang.substr(0, lang.find('-'));
    if (std::find(std::begin(RTL_LANGUAGES), std::end(RTL_LANGUAGES), primary) !=
        std::end(RTL_LANGUAGES)) {
        page.dir = "rtl";
    }

    auto messages = nlohmann::json::object();
    auto plurals = nlohmann::json::object();
    auto templates_list = nlohmann::json::array();
    auto const add = [&](ShownText const& entry) {
        if (!entry.plural) {
            if (auto t = translated(entry, 1)) {
                messages[entry.msgid] = *t;
            }
            return;
        }
        // The forms in the order the rule first reaches them, and the form for each count.
        std::vector<std::string> forms;
        auto index = nlohmann::json::array();
        for (unsigned long n = 0; n < PLURAL_PROBES; ++n) {
            auto const t = translated(entry, n);
            if (!t) {
                return;
            }
            auto const at = std::find(forms.begin(), forms.end(), *t);
            index.push_back(at - forms.begin());
            if (at == forms.end()) {
                forms.push_back(*t);
            }
        }
        plurals[entry.msgid] = {{"forms", forms}, {"index", std::move(index)}};
    };
    std::vector<std::string> owned;  // the page's entries outlive the calls that read them
    for (auto const& m : page_messages) {
        owned.push_back(m.at(0).get<std::string>());
        if (m.size() > 1) {
            owned.push_back(m.at(1).get<std::string>());
        }
    }
    for (std::size_t i = 0, at = 0; i < page_messages.size(); ++i) {
        char const* const msgid = owned[at++].c_str();
        char const* const plural = page_messages[i].size() > 1 ? owned[at++].c_str() : nullptr;
        add(ShownText{msgid, plural});
    }
    for (auto const& entry : shown_texts()) {
        add(entry);
        if (std::string_view{entry.msgid}.find('%') != std::string_view::npos) {
            templates_list.push_back(entry.plural ? nlohmann::json{entry.msgid, entry.plural}
                                                  : nlohmann::json{entry.msgid});
        }
    }
    page.catalogue = {
        {"messages", std::move(messages)},
        {"plurals", std::move(plurals)},
        {"templates", std::move(templates_list)},
    };
    return page;
}

}  // namespace korvello::app
