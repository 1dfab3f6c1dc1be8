// The four cleaners behind strip_metadata, and the small helpers they share.
#pragma once

#include "metadata/codec/bytes.h"
#include "metadata/metadata.h"
#include "support/fd.h"
#include "support/zip.h"

namespace korvello::metadata {

// Each cleaner writes its copy into `out` (see strip_metadata). The forms over bytes hand
// the copy back in memory.
CleanReport strip_image(Input const& in, int out);
CleanReport strip_pdf(Input const& in, int out);
CleanReport strip_office(Input const& in, int out);
CleanReport strip_video(Input const& in, std::string_view ext, int out,
                        Progress const& progress = {});
StripResult strip_image(ByteView data);
StripResult strip_pdf(Bytes const& data);
StripResult strip_office(Bytes const& data);
StripResult strip_video(Bytes const& data, std::string_view ext);

// The report of a cleaner that removed `removed`. One that found nothing is already clean,
// and lists `placeholder` when it is given.
CleanReport report_of(std::string type, std::vector<std::string> removed,
                      std::string_view placeholder = {});

// The copy that `clean(fd)` writes into a fresh anonymous memory file, read back whole.
support::Fd _memory_file();
Bytes _read_back(int fd);
template <class Clean> StripResult into_memory(Clean&& clean)
{
    auto const out = _memory_file();
    auto report = clean(out.get());
    return {_read_back(out.get()), std::move(report)};
}

// The input's size in bytes.
std::uint64_t input_size(Input const& in);
// The whole input in memory (for the cleaners that decode it there); a copy only when it
// is a file. Refuses, with `too_large`, a file larger than `limit`.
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
