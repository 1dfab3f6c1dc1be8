// What Korvello cleans: every format, by family, with the names people and desktops know it
// by and the test that recognises its content. The dispatch, the folder walk, the refusal
// sentence, the video tool's lists and the generated desktop files all come from this table.
#pragma once

#include "metadata/metadata.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::metadata {
namespace codec {
struct Format;
}

// When a format's name and content test are asked, against the other families': the first
// rank in this order whose tests hold decides the family.
enum class Rank : std::uint8_t {
    Image,  // image names, and the signatures that beat every other family's name
    Pdf,
    Office,  // documents in ZIP packages: Office by name alone, its content being a ZIP like
             // many others; OpenDocument and EPUB by their `mimetype` entry too
    Heif,    // over a movie's name, not a PDF or Office one: HEIF shares the ISO base media
             // container with movies, so only its brands tell them apart
    Video,
    Drawing,  // by name alone: SVG is XML like many others, SVGZ gzip like many others
    Archive,  // ZIP by name, tar by name or its signature, after every other family's name
};

// One format. Lists of names are lower case where they are file extensions, and
// space-separated.
struct FileFormat {
    Family family;
    Rank rank;
    std::string_view shown;                    // to people: "JPEG", "docx", "MP4"
    std::string_view exts;                     // "jpg jpeg"
    std::string_view mime_types;               // "image/jpeg"
    bool (*content)(ByteView head) = nullptr;  // null when only the name makes it this format
    codec::Format const* codec = nullptr;      // images: how it is read and written
    std::string_view demuxer = {};             // video: FFmpeg's reader of the container
    std::string_view muxer = {};               // video: FFmpeg's writer of the copy
    std::string_view muxer_options = {};       // video: what that writer is told besides
};

// Every format, family by family in the order people are told them.
std::span<FileFormat const> file_formats();

// The families, in the order people are told them.
std::span<Family const> families();
// "images", "PDF", "Office files", "OpenDocument files", "EPUB", "video", "audio",
// "drawings", "archives".
std::string_view family_label(Family family);

// Whether the space-separated `words` hold `word`.
bool has_word(std::string_view words, std::string_view word);
std::vector<std::string_view> split_words(std::string_view words);

// The format whose extensions hold `ext`, or null.
FileFormat const* format_for_ext(std::string_view ext);

// FFmpeg's demuxers of every video format, comma-separated, for its -format_whitelist.
std::string video_demuxers();
// FFmpeg's muxer for the copy of a video named with `ext`; MP4's when `ext` names no video
// format, so that the copy's format never depends on a name the tools see.
std::string_view video_muxer(std::string_view ext);
// The video or audio format whose copy a file named with `ext` gets: MP4 when `ext` names
// none.
FileFormat const& media_format(std::string_view ext);

// The families and their formats as a phrase: "images (JPEG, PNG, ...), PDF, Office files
// (docx, ...), and video (MP4, ...)".
std::string supported_formats();

// The sentence for content that no cleaner takes, listing what is cleaned.
std::string const& unsupported_type();

// Whether a folder's file named `name`, whose content begins with `head`, is one the folder
// walk cleans: one the engine takes by its name or content, archives included, except a ZIP
// named as nothing the engine knows (a Java archive, an extension) and a compressed file
// that is not named as a compressed tar ("log.gz").
bool cleaned_in_folders(std::string_view name, ByteView head);

}  // namespace korvello::metadata
