#include "app/dataurl.h"

#include <array>

namespace korvello::app {
namespace {

constexpr std::array<std::int8_t, 256> make_table()
{
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto TABLE = make_table();

}  // namespace

std::optional<metadata::Bytes> decode_data_url(std::string_view dataurl)
{
    auto const comma = dataurl.find(',');
    auto const text = comma == std::string_view::npos ? dataurl : dataurl.substr(comma + 1);
    metadata::Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned quad = 0;  // data characters of the current group of four
    unsigned pads = 0;
    std::uint32_t bits = 0;
    for (char const c : text) {
        if (c == '=') {
            // A group completed by its padding ends the data; anything after it is ignored.
            if (quad >= 2 && quad + ++pads >= 4) {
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
    if (quad != 0) {
        return std::nullopt;  // a group cut short without its padding
    }
    return out;
}

}  // namespace korvello::app
