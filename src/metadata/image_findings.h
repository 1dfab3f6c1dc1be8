// What an image's metadata says, read by Exiv2 (and PNG text from the chunk list), for the
// image cleaner's findings, for inspecting a file and for checking a copy.
#pragma once

#include "metadata/findings.h"
#include "metadata/metadata.h"

namespace korvello::metadata {

// The labels a finder files its findings under; the cleaner's report gives "EXIF" its count.
inline constexpr char const* EXIF_LABEL = "EXIF";
inline constexpr char const* GPS_LABEL = "GPS location";
inline constexpr char const* XMP_LABEL = "XMP metadata";
inline constexpr char const* IPTC_LABEL = "IPTC metadata";
inline constexpr char const* COMMENT_LABEL = "comment";

// The PNG text keywords a report names ("text:Author"); other text goes without a word.
inline constexpr std::string_view REPORTED_TEXT_KEYS[] = {"Author", "Description", "Software",
                                                          "Comment", "Creation Time"};

// Which structures the finder saw.
struct ImageLabels {
    std::size_t exif_tags = 0;  // besides directory pointers and, in a TIFF, its structure
    bool gps = false, icc = false, xmp = false, iptc = false, comment = false;
    std::vector<std::string> text_keys;  // PNG text the report names

    // As the cleaner's report names them.
    std::vector<std::string> report() const;
};

// Adds what `data` (any image format) says to `findings`. Never throws for a file it cannot
// read: that file has nothing Exiv2 could find.
ImageLabels find_image(ByteView data, Findings& findings);

// Adds what an XMP packet says, filed under `label` (a PDF's "XMP metadata").
void find_xmp(std::string const& packet, std::string_view label, Findings& findings);

}  // namespace korvello::metadata
