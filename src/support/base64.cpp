/*
 * Decodes and encodes standard Base64 through a lookup table built from the alphabet at compile
 * time. Decoding shifts six bits per character into a 32-bit register and emits three bytes for
 * each full group of four, and a padded group ends the data.
 */
#include "support/base64.h"

#include <array>

namespace korvello::support {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table()
{
    std::array<std::int8_t, 256> table{};
    // Bytes outside the alphabet map to -1 and are skipped by decode_base64; '=' maps to -1 as
    // well, so it is tested before the lookup.
    table.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto TABLE = make_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned quad = 0;  // data characters of the current group of four
    unsigned pads = 0;
    std::uint32_t bits = 0;
    for (char const c : text) {
        if (c == '=') {
            // A group completed by its padding ends the data; anything after it is ignored.
            if (quad >= 2 && quad + ++pads >= 4) {
                // Two characters carry 12 bits, one byte and 4 spare bits; three carry 18 bits,
                // two bytes and 2 spare.
                out.push_back(static_cast<std::uint8_t>(bits >> (quad == 2 ? 4 : 10)));
                if (quad == 3) {
                    out.push_back(static_cast<std::uint8_t>(bits >> 2));
                }
                return out;
            }
            continue;
        }
        auto const value = TABLE[static_cast<unsigned char>(c)];
        if (value < 0) {
            continue;
        }
        pads = 0;
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++quad == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            quad = 0;
            bits = 0;
        }
    }
    // A group left without padding gives nothing rather than a partial byte.
    if (quad != 0) {
        return std::nullopt;
    }
    return out;
}

std::string encode_base64(std::span<std::uint8_t const> data)
{
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form a 24-bit value, read out as four 6-bit indices.
        std::uint32_t const bits = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        for (int shift : {18, 12, 6, 0}) {
            out += ALPHABET[bits >> shift & 63];
        }
    }
    if (auto const left = data.size() - i; left > 0) {
        std::uint32_t const bits = data[i] << 16 | (left == 2 ? data[i + 1] << 8 : 0);
        out += ALPHABET[bits >> 18 & 63];
        out += ALPHABET[bits >> 12 & 63];
        // One leftover byte gives two characters and "==", two leftover bytes give three
        // characters and one "=".
        out += left == 2 ? ALPHABET[bits >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace korvello::support
