/*
 * Gathers the facts a cleaner finds in a file and makes each value fit to show. shown_value and
 * shown_time normalise raw values. Findings keeps listed facts in list_, caps the values per label
 * and name through per_name_, and keeps each label's counts in counts_ in the order they were
 * first counted. take() appends those counts after the facts and resets all three, so it comes
 * last, once per file.
 */
#include "metadata/findings.h"

#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace korvello::metadata {
namespace {

// C0 controls below space, plus DEL and the C1 range 0x7F–0x9F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Strips ASCII spaces only; a string of nothing but spaces becomes empty, e.g. "  ab " gives "ab".
std::string trimmed(std::string s)
{
    auto const first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// False when the range runs past the end, so callers need no bounds check of their own.
bool digits(std::string_view s, std::size_t at, std::size_t n)
{
    return at + n <= s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                                             s.begin() + static_cast<std::ptrdiff_t>(at + n),
                                             [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Other, and any value outside the enumerators, falls through to "other".
char const* group_name(Group group)
{
    switch (group) {
    case Group::Location:
        return "location";
    case Group::People:
        return "people";
    case Group::Device:
        return "device";
    case Group::Times:
        return "times";
    case Group::Other:
        break;
    }
    return "other";
}

std::string shown_value(std::string_view value)
{
    std::string out;
    std::size_t chars = 0;
    // `chars` counts characters, not bytes, and is checked before decoding, so a value of exactly
    // 160 characters is kept whole with no "…".
    for (std::size_t i = 0; i < value.size();) {
        if (chars == MAX_VALUE_CHARS) {
            // Trimmed before the ellipsis, so a cut just after a space gives "word…" and not "word
            // …".
            out = trimmed(std::move(out)) + "…";
            return out;
        }
        auto const [cp, len] = support::decode_utf8(value.substr(i));
        // A length of 0 marks bytes that are not UTF-8; stepping one byte turns each bad byte into
        // one U+FFFD, counted as one character.
        if (len == 0) {
            out += support::REPLACEMENT_CHARACTER;
            ++i;
        } else if (cp == '\n' || cp == '\r' || cp == '\t') {
            out += ' ';
            i += len;
        } else if (is_control(cp) || support::is_bidi_control(cp)) {
            out += support::REPLACEMENT_CHARACTER;
            i += len;
        } else {
            out.append(value.substr(i, len));
            i += len;
        }
        ++chars;
    }
    return trimmed(std::move(out));
}

std::string shown_time(std::string_view v)
{
    if (v.starts_with("D:")) {
        v.remove_prefix(2);  // PDF: D:YYYYMMDDHHmmSSOHH'mm'
    }
    std::size_t at = 0;
    std::string out;
    // Without a four-digit year nothing is parsed.
    if (!digits(v, 0, 4)) {
        return std::string(v);
    }
    out.append(v.substr(0, 4));
    at = 4;
    // Date parts, with "-" or ":" between them or nothing (PDF).
    for (int part = 0; part < 2; ++part) {
        if (at < v.size() && (v[at] == '-' || v[at] == ':')) {
            ++at;
        }
        if (!digits(v, at, 2)) {
            // A date that simply ends is kept in part ("2024:05" gives "2024-05"); anything else
            // that is not two digits makes the value unparsable.
            return at >= v.size() ? out : std::string(v);
        }
        out += '-';
        out.append(v.substr(at, 2));
        at += 2;
    }
    if (at < v.size() && (v[at] == 'T' || v[at] == ' ')) {
        ++at;
    }
    // Hour, minute and second, the first after a space and the rest after colons: "T143022" gives
    // " 14:30:22".
    for (int part = 0; part < 3 && digits(v, at, 2); ++part) {
        out += part == 0 ? ' ' : ':';
        out.append(v.substr(at, 2));
        at += 2;
        if (at < v.size() && v[at] == ':') {
            ++at;
        }
    }
    if (at < v.size() && v[at] == '.') {  // fractions of a second say nothing more
        ++at;
        while (at < v.size() && std::isdigit(static_cast<unsigned char>(v[at]))) {
            ++at;
        }
    }
    if (at < v.size() && v[at] == 'Z') {
        out += " UTC";
        ++at;
    } else if (at < v.size() && (v[at] == '+' || v[at] == '-') && digits(v, at + 1, 2)) {
        out += ' ';
        out += v[at];
        out.append(v.substr(at + 1, 2));
        at += 3;
        if (at < v.size() && (v[at] == '\'' || v[at] == ':')) {
            ++at;
        }
        out += ':';
        // An offset without minutes is shown with ":00".
        out.append(digits(v, at, 2) ? v.substr(at, 2) : "00");
        at += digits(v, at, 2) ? 2 : 0;
        if (at < v.size() && v[at] == '\'') {
            ++at;
        }
    }
    // Leftover text means the parse was wrong, so the raw value is returned instead.
    return at == v.size() ? out : std::string(v);
}

void Findings::add(std::string_view label, Group group, std::string_view name,
                   std::string_view value)
{
    auto shown = shown_value(value);
    if (shown.empty()) {
        return;
    }
    Finding finding{std::string(label), group, std::string(name), std::move(shown)};
    // An exact duplicate, with the same label, group, name and shown value, is dropped before it
    // counts toward the cap.
    if (std::find(list_.begin(), list_.end(), finding) != list_.end()) {
        return;
    }
    // The counter rises even for values that are not listed: the sixth distinct value under one
    // label and name goes to `more` instead.
    if (++per_name_[{finding.label, finding.name}] > MAX_PER_NAME) {
        ++counts(label).more;
        return;
    }
    list_.push_back(std::move(finding));
}

void Findings::identifier(std::string_view label, std::size_t count)
{
    if (count > 0) {
        counts(label).identifiers += count;
    }
}

void Findings::others(std::string_view label, std::size_t count, std::string_view what)
{
    if (count > 0) {
        counts(label).others[std::string(what)] += count;
    }
}

void Findings::add_member(std::string_view place, std::vector<Finding> const& found)
{
    for (auto const& f : found) {
        auto const label = std::string(place) + ": " + f.label;
        if (f.name.empty()) {
            // A count already reads as text ("and 2 more values"), so it skips the duplicate check
            // and the per-name cap.
            list_.push_back({label, f.group, f.name, f.value});  // a member's count, as it is
        } else {
            add(label, f.group, f.name, f.value);
        }
    }
}

void Findings::relabel(std::string_view provisional, std::string const& label)
{
    for (auto& f : list_) {
        if (f.label == provisional) {
            f.label = label;
        }
    }
    for (auto& [name, counts] : counts_) {
        if (name == provisional) {
            name = label;
        }
    }
}

Findings::Counts& Findings::counts(std::string_view label)
{
    // A linear search keeps labels in order of first count; the reference is valid only until the
    // next emplace_back.
    for (auto& [name, counts] : counts_) {
        if (name == label) {
            return counts;
        }
    }
    return counts_.emplace_back(std::string(label), Counts{}).second;
}

std::vector<Finding> Findings::take()
{
    auto const plural = [](std::size_t n, std::string const& one, std::string const& many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    for (auto const& [label, counts] : counts_) {
        if (counts.identifiers > 0) {
            list_.push_back({label, Group::Other, "",
                             plural(counts.identifiers, "identifier that links copies",
                                    "identifiers that link copies")});
        }
        if (counts.more > 0) {
            list_.push_back({label, Group::Other, "",
                             "and " + plural(counts.more, "more value", "more values")});
        }
        for (auto const& [what, n] : counts.others) {
            // Singular form: "entries" gives "entry", "tags" gives "tag", and anything else stays
            // as it is.
            auto const one = what.ends_with("ies") ? what.substr(0, what.size() - 3) + "y"
                             : what.ends_with('s') ? what.substr(0, what.size() - 1)
                                                   : what;
            list_.push_back(
                {label, Group::Other, "", "and " + plural(n, "other " + one, "other " + what)});
        }
    }
    // Clearing everything lets the same Findings gather the next file.
    counts_.clear();
    per_name_.clear();
    auto found = std::move(list_);
    // A moved-from vector is valid but unspecified, so it is emptied explicitly.
    list_.clear();
    return found;
}

}  // namespace korvello::metadata
