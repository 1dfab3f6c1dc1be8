// Standard Base64, for data URLs: those the host is handed and those inside drawings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::support {

// Characters outside the Base64 alphabet (line breaks, spaces) are skipped, and a group
// completed by its padding ends the data; a group cut short without its padding gives
// nothing.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Padded, on one line.
std::string encode_base64(std::span<std::uint8_t const> data);

}  // namespace korvello::support
