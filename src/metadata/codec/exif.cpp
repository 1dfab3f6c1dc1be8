/*
 * Drops an optional "Exif\0\0" prefix, opens the rest as a TIFF block and scans its first
 * directory alone for the GPS pointer and orientation; a block that cannot be opened or whose
 * directory is cut short yields nothing.
 */
#include "metadata/codec/exif.h"

#include "metadata/codec/bytes.h"

namespace korvello::metadata {

std::optional<ExifSummary> read_exif(ByteView block)
{
    if (starts_with(block, std::string_view{"Exif\0\0", 6})) {
        block = block.subspan(6);
    }
    auto const tiff = TiffBlock::open(block);
    if (!tiff || tiff->big()) {
        return std::nullopt;
    }
    auto const ifd = tiff->directory(tiff->first_directory());
    if (!ifd || !ifd->whole()) {
        return std::nullopt;  // the directory runs past the block
    }
    ExifSummary summary;
    // Counted before the scan, so entries with tags read here and all other tags count alike.
    summary.ifd0_entries = ifd->count;
    for (std::uint64_t i = 0; i < ifd->count; ++i) {
        auto const entry = ifd->entry(i);
        unsigned const tag = tiff->tag(entry);
        if (tag == 0x8825) {
            summary.has_gps = true;
        } else if (tag == 0x0112 && tiff->type(entry) == 3) {  // SHORT, value inline
            auto const value = tiff->value(entry);
            // Out-of-range values such as 0 or 9 become 1, the same as an absent tag.
            summary.orientation = value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return summary;
}

}  // namespace korvello::metadata
