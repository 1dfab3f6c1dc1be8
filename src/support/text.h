// Text as the engine handles it: ASCII case whatever the user's locale (a Turkish one has
// no lower-case I for 'I'), and UTF-8 that crosses JSON and terminals checked, not trusted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korvello::support {

inline char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lower(std::string_view s)
{
    std::string out{s};
    for (auto& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

inline std::string ascii_upper(std::string_view s)
{
    std::string out{s};
    for (auto& c : out) {
        c = ascii_upper(c);
    }
    return out;
}

// The code point of the UTF-8 sequence at the start of `s` and its length; length 0 for a
// byte that starts no valid sequence (overlong forms, surrogates and code points past
// U+10FFFF included).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s);

// `s` with every byte that starts no valid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

// Marks that reorder the text around them (a file name that reads backwards).
inline bool is_bidi_control(char32_t cp)
{
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

inline constexpr char const* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace korvello::support
