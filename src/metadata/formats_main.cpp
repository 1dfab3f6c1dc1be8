// korvello-formats cmake FILE | extensions | demuxers | muxer EXT: what the format table says,
// for the build and the scripts. `cmake` writes FILE, the variables the desktop entry, the
// manual page, the package description and the page's hint are filled in from; `extensions`
// prints every extension, one a line; `demuxers` and `muxer` what the video cleaner gives
// FFmpeg.
#include "metadata/registry.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace korvello::metadata;

std::vector<std::string_view> shown_of(Family family)
{
    std::vector<std::string_view> shown;
    for (auto const& format : file_formats()) {
        if (format.family == family) {
            shown.push_back(format.shown);
        }
    }
    return shown;
}

std::string joined(std::vector<std::string_view> const& items, std::string_view separator)
{
    std::string text;
    for (auto const item : items) {
        text += text.empty() ? "" : separator;
        text += item;
    }
    return text;
}

// Every MIME type once, each followed by ";" as a desktop entry lists them.
std::string mime_types()
{
    std::vector<std::string_view> seen;
    std::string text;
    for (auto const& format : file_formats()) {
        for (auto const type : split_words(format.mime_types)) {
            if (std::find(seen.begin(), seen.end(), type) == seen.end()) {
                seen.push_back(type);
                text += std::string{type} + ";";
            }
        }
    }
    return text;
}

// The drop zone's one line, as markup: each family, its label marked for translation, with
// its first two formats.
std::string hint()
{
    std::vector<std::string> parts;
    for (auto const family : families()) {
        auto const shown = shown_of(family);
        std::string part = "<span data-t>" + std::string{family_label(family)} + "</span>";
        if (shown.size() > 1) {
            // Isolated, so a right-to-left page keeps the list's own order.
            part += " <bdi>(" + std::string{shown[0]} + ", " + std::string{shown[1]} +
                    (shown.size() > 2 ? "…" : "") + ")</bdi>";
        }
        parts.push_back(part);
    }
    std::vector<std::string_view> views(parts.begin(), parts.end());
    return joined(views, " · ");
}

// `text` broken into lines of at most `width` columns at spaces.
std::string wrapped(std::string const& text, std::size_t width)
{
    std::string out, line;
    for (auto const word : split_words(text)) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += line.empty() ? "" : " ";
        line += word;
    }
    return out + line;
}

// A CMake string literal.
std::string quoted(std::string const& value)
{
    std::string out = "\"";
    for (char const c : value) {
        if (c == '"' || c == '\\' || c == '$') {
            out += '\\';
        }
        out += c == '\n' ? std::string{"\\n"} : std::string{c};
    }
    return out + "\"";
}

// KORVELLO_IMAGES_FORMATS, KORVELLO_PDF_FORMATS, ...: the first word of the family's label.
std::string variable_of(Family family)
{
    auto const label = split_words(family_label(family)).front();
    std::string name = "KORVELLO_";
    for (char const c : label) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name + "_FORMATS";
}

int write_cmake(char const* path)
{
    std::ofstream out{path};
    out << "# Written by korvello-formats from the format table; do not edit.\n";
    out << "set(KORVELLO_MIME_TYPES " << quoted(mime_types()) << ")\n";
    out << "set(KORVELLO_FORMATS_HINT " << quoted(hint()) << ")\n";
    out << "set(KORVELLO_SUPPORTED_FORMATS " << quoted(supported_formats()) << ")\n";
    out << "set(KORVELLO_CLEANS_PARAGRAPH "
        << quoted(wrapped("It cleans " + supported_formats() + ".", 72)) << ")\n";
    for (auto const family : families()) {
        out << "set(" << variable_of(family) << " " << quoted(joined(shown_of(family), ", "))
            << ")\n";
    }
    out.close();
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "cmake" && argc == 3) {
        return write_cmake(argv[2]);
    }
    if (mode == "extensions" && argc == 2) {
        for (auto const& format : file_formats()) {
            for (auto const ext : split_words(format.exts)) {
                std::cout << ext << '\n';
            }
        }
        return 0;
    }
    if (mode == "demuxers" && argc == 2) {
        std::cout << video_demuxers() << '\n';
        return 0;
    }
    if (mode == "muxer" && argc == 3) {
        std::cout << video_muxer(argv[2]) << '\n';
        return 0;
    }
    std::cerr << "usage: korvello-formats cmake FILE | extensions | demuxers | muxer EXT\n";
    return 2;
}
