/*
 * Decodes one UTF-8 sequence at a time, rejecting each invalid form with length 0, and builds a
 * repaired copy of a string from it.
 */
#include "support/text.h"

namespace korvello::support {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view s)
{
    if (s.empty()) {
        return {0, 0};
    }
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char const lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // C0 and C1 are left out because they could only start overlong two-byte forms. F5 and above
    // would exceed U+10FFFF.
    std::size_t const len = lead >= 0xC2 && lead <= 0xDF   ? 2
                            : lead >= 0xE0 && lead <= 0xEF ? 3
                            : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                           : 0;
    if (len == 0 || s.size() < len) {
        return {0, 0};
    }
    // Keeps the lead byte's payload bits, masking with 0x1F, 0x0F or 0x07. For example, E2 82 AC
    // gives 2, then 0x82, then 0x20AC with length 3.
    char32_t cp = lead & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return {0, 0};
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    bool const overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return {0, 0};
    }
    return {cp, len};
}

std::string valid_utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto const len = decode_utf8(s).second;
        if (len == 0) {
            // Only one byte is skipped per replacement, so each byte of a broken sequence yields
            // its own U+FFFD.
            out += REPLACEMENT_CHARACTER;
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, len));
            s.remove_prefix(len);
        }
    }
    return out;
}

}  // namespace korvello::support
