#include "metadata/codec/exif.h"

#include "metadata/families.h"

namespace korvello::metadata {

std::optional<ExifSummary> read_exif(ByteView block)
{
    if (starts_with(block, std::string_view{"Exif\0\0", 6})) {
        block = block.subspan(6);
    }
    if (block.size() < 8) {
        return std::nullopt;
    }
    bool little;
    if (starts_with(block, "II")) {
        little = true;
    } else if (starts_with(block, "MM")) {
        little = false;
    } else {
        return std::nullopt;
    }
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? block[at] | block[at + 1] << 8 : block[at] << 8 | block[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | std::uint32_t{u16(at + 2)} << 16
                      : std::uint32_t{u16(at)} << 16 | u16(at + 2);
    };
    if (u16(2) != 42) {
        return std::nullopt;
    }
    std::size_t const ifd = u32(4);
    if (ifd > block.size() - 2) {
        return std::nullopt;
    }
    ExifSummary summary;
    std::size_t const count = u16(ifd);
    if (count > (block.size() - ifd - 2) / 12) {
        return std::nullopt;  // the directory runs past the block
    }
    summary.ifd0_entries = count;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const entry = ifd + 2 + 12 * i;
        unsigned const tag = u16(entry);
        if (tag == 0x8825) {
            summary.has_gps = true;
        } else if (tag == 0x0112 && u16(entry + 2) == 3) {  // SHORT, value inline
            unsigned const value = u16(entry + 8);
            summary.orientation = value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return summary;
}

}  // namespace korvello::metadata
