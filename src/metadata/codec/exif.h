// Reads the few facts the report needs from an EXIF block.
#pragma once

#include "metadata/metadata.h"

#include <optional>

namespace korvello::metadata {

struct ExifSummary {
    std::size_t ifd0_entries = 0;  // entries of the primary directory, pointers included
    bool has_gps = false;          // IFD0 holds the GPS IFD pointer (tag 0x8825)
    int orientation = 1;           // tag 0x0112, 1 when absent or out of range
};

// `block` is a TIFF-structured EXIF block, optionally preceded by "Exif\0\0". Empty when it
// cannot be read.
std::optional<ExifSummary> read_exif(ByteView block);

}  // namespace korvello::metadata
