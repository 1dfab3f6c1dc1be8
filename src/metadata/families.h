// The cleaners behind strip_metadata, and the small helpers they share.
#pragma once

#include "metadata/codec/bytes.h"
#include "metadata/metadata.h"
#include "support/fd.h"
#include "support/zip.h"

namespace korvello::metadata {

// Each cleaner writes its copy into `out` (see strip_metadata).
CleanReport strip_image(Input const& in, int out);
CleanReport strip_pdf(Input const& in, int out);
CleanReport strip_office(Input const& in, int out);
CleanReport strip_opendocument(Input const& in, int out);
CleanReport strip_epub(Input const& in, int out);
CleanReport strip_video(Input const& in, std::string_view ext, int out,
                        Progress const& progress = {});
CleanReport strip_audio(Input const& in, std::string_view ext, int out,
                        Progress const& progress = {});
CleanReport strip_svg(Input const& in, int out);
// ZIP and tar archives, the tar compressed or not; `ext` tells a ZIP from a tar.
CleanReport strip_archive(Input const& in, std::string_view ext, int out);

// The report of a cleaner that removed `removed`. One that found nothing is already clean,
// and lists `placeholder` when it is given.
CleanReport report_of(std::string type, std::vector<std::string> removed,
                      std::string_view placeholder = {});

// A fresh anonymous memory file for a copy, and a copy read back whole.
support::Fd _memory_file();
Bytes _read_back(int fd);

// The input's size in bytes.
std::uint64_t input_size(Input const& in);
// The whole input in memory (for the cleaners that decode it there). Refuses, with `too_large`, a
// file larger than `limit`.
Bytes read_input(Input const& in, std::size_t limit, char const* too_large);
// The input as a ZIP archive, read in place; empty when it is not one.
support::ZipPtr open_zip(Input const& in);

// Writes all of `data` to `out`, or throws OutputError.
void write_output(int out, ByteView data);
// Empties `out` for a second attempt at the copy.
void restart_output(int out);

// Runs a step whose failure must not spoil the result; its failure is ignored.
template <class F> void best_effort(F&& step) noexcept
{
    try {
        step();
    } catch (...) {
    }
}

}  // namespace korvello::metadata
