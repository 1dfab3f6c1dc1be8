// strip_metadata: the first matching test, in order, decides which cleaner runs.
#include "metadata/metadata.h"

#include "metadata/families.h"
#include "metadata/members.h"
#include "metadata/registry.h"
#include "support/buffer.h"
#include "support/stop.h"
#include "support/text.h"
#include "support/zip.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

namespace korvello::metadata {
namespace {

// Enough of a file's start for every content test: the HEIF brands sit in its first box.
constexpr std::size_t HEAD_SIZE = 4096;

// check_copy compares a message to this exact text so that a timeout keeps its own sentence
// instead of becoming a read-back failure.
constexpr char const* TOO_SLOW = "This file took too long to clean, so no copy was made.";

[[noreturn]] void throw_errno(char const* what)
{
    // errno is read here, so the call must follow the failing system call with nothing in between
    // that could change it.
    throw std::system_error(errno, std::generic_category(), what);
}

CleanReport strip_family(Family family, Input const& in, std::string_view ext, int out)
{
    switch (family) {
    case Family::Image:
        return strip_image(in, out);
    case Family::Pdf:
        return strip_pdf(in, out);
    case Family::Office:
        return strip_office(in, out);
    case Family::OpenDocument:
        return strip_opendocument(in, out);
    case Family::Epub:
        return strip_epub(in, out);
    case Family::Svg:
        return strip_svg(in, out);
    case Family::Archive:
        return strip_archive(in, ext, out);
    // A ZIP chosen only by its "PK" signature.
    case Family::ZipSniff:
        // A ZIP that is not an Office package by name is only a candidate: whatever goes
        // wrong here, its missing "[Content_Types].xml" included, means "not a file we
        // support", never an Office error. A failure to write the copy is no verdict on the
        // file, though.
        try {
            return strip_office(in, out);
        } catch (OutputError const&) {
            throw;
        } catch (...) {
            // Output is being written only when out is not negative; the partial copy is truncated
            // before the file is reported as unsupported.
            if (out >= 0) {
                restart_output(out);
            }
        }
        break;
    case Family::Video:
    case Family::Audio:
    case Family::Unsupported:
        break;
    }
    throw UnsupportedFile(unsupported_type());
}

}  // namespace

// Text after the last dot, lower-cased: "a.TAR.GZ" gives "gz", and a name with no dot, or one
// ending in a dot, gives an empty string.
std::string _ext(std::string_view filename)
{
    auto const dot = filename.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    return support::ascii_lower(filename.substr(dot + 1));
}

// Ranks are tried in a fixed order, and within a rank the extension wins before any content test.
// Across ranks, content in an earlier rank beats an extension in a later one: a ".pdf" whose bytes
// pass an image test returns Image.
Family detect_family(std::string_view ext, ByteView data)
{
    auto const* named = format_for_ext(ext);
    for (auto const rank : {Rank::Image, Rank::Pdf, Rank::Office, Rank::Heif, Rank::Video,
                            Rank::Drawing, Rank::Archive}) {
        if (named && named->rank == rank) {
            return named->family;
        }
        for (auto const& format : file_formats()) {
            if (format.rank == rank && format.content && format.content(data)) {
                return format.family;
            }
        }
    }
    if (starts_with(data, "PK")) {
        return Family::ZipSniff;
    }
    return Family::Unsupported;
}

CleanReport strip_metadata(std::string_view filename, Input const& in, int out)
{
    return strip_metadata(filename, in, out, Progress{});
}

namespace {

std::mutex hook_mutex;
CopyHook copy_hook;

// One file through its cleaner (`out` -1 while inspecting).
CleanReport run_cleaner(std::string_view filename, Input const& in, int out,
                        Progress const& progress)
{
    auto const ext = _ext(filename);
    Bytes head(HEAD_SIZE);
    // head may come back shorter than HEAD_SIZE for a small file; it is cut to what was read.
    auto const n = support::pread_full(in.fd, head.data(), head.size(), 0);
    if (n < 0) {
        throw_errno("read");
    }
    head.resize(static_cast<std::size_t>(n));
    auto const family = detect_family(ext, head);
    // Video and audio return before the Deadline is created, so FILE_TIMEOUT does not apply to
    // them.
    if (family == Family::Video) {
        return strip_video(in, ext, out, progress);  // bounded by its tools' own limits
    }
    if (family == Family::Audio) {
        return strip_audio(in, ext, out, progress);
    }
    support::Deadline const deadline{FILE_TIMEOUT};
    try {
        return strip_family(family, in, ext, out);
    } catch (...) {
        // Whatever a cleaner made of being stopped (its own sentence for a library's
        // failure, a member's sentence), the file gets one answer for it.
        if (support::stop_requested()) {
            throw support::Stopped();
        }
        if (support::out_of_time()) {
            throw ProcessingError(TOO_SLOW);
        }
        throw;
    }
}

// The copy in `out`, read back as a file of that name: whatever its family still finds
// there, members included, fails it. Members are checked with their container.
void check_copy(std::string_view filename, int out)
{
    {
        std::lock_guard const lock{hook_mutex};
        if (copy_hook) {
            // The hook runs under the lock, so it cannot be replaced while it runs.
            copy_hook(filename, out);
        }
    }
    CleanReport left;
    try {
        // The copy is read through the same dispatch, in inspect mode, so the cleaner that made it
        // judges it.
        left = inspect_metadata(filename, Input{out});
    } catch (UnsupportedFile const&) {
        throw ProcessingError("The copy could not be read back, so it was not saved.");
    } catch (ProcessingError const& e) {
        if (std::string_view{e.what()} == TOO_SLOW) {
            throw;
        }
        throw ProcessingError("The copy could not be read back, so it was not saved.");
    }
    std::vector<std::string> held;
    auto const hold = [&](std::string const& label) {
        if (std::find(held.begin(), held.end(), label) == held.end()) {
            held.push_back(label);
        }
    };
    // When the report is already clean, removed holds only report_of's placeholder, so its labels
    // count only otherwise.
    if (!left.already_clean) {
        for (auto const& label : left.removed) {
            if (!is_kept_label(label)) {
                hold(label);
            }
        }
    }
    // Every finding holds the copy back, whether or not its label is a kept one.
    for (auto const& finding : left.found) {
        hold(finding.label);
    }
    if (!held.empty()) {
        throw ProcessingError(copy_still_held(held));
    }
}

}  // namespace

std::string copy_still_held(std::vector<std::string> const& labels)
{
    std::string list;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // ["a", "b", "c"] gives "a, b and c"; a single label stands alone.
        list += i == 0 ? "" : i + 1 == labels.size() ? " and " : ", ";
        list += labels[i];
    }
    return "The copy still held " + list + "; it was not saved.";
}

CleanReport strip_metadata(std::string_view filename, Input const& in, int out,
                           Progress const& progress)
{
    auto report = run_cleaner(filename, in, out, progress);
    // Only the outermost call, and only while writing, checks its copy; members are checked with
    // their container.
    if (MemberContext::current().depth == 0 && !inspecting()) {
        check_copy(filename, out);
    }
    return report;
}

CleanReport inspect_metadata(std::string_view filename, Input const& in)
{
    auto context = MemberContext::current();
    context.inspect = true;
    MemberScope const scope{context};
    // out is -1, so no cleaner writes a copy while inspecting.
    return run_cleaner(filename, in, -1, {});
}

void _set_copy_hook(CopyHook hook)
{
    std::lock_guard const lock{hook_mutex};
    copy_hook = std::move(hook);
}

CleanReport report_of(std::string type, std::vector<std::string> removed,
                      std::string_view placeholder)
{
    bool const clean = removed.empty();
    // A clean file with a placeholder reports that placeholder as its only entry, while
    // already_clean stays true.
    if (clean && !placeholder.empty()) {
        removed.emplace_back(placeholder);
    }
    return CleanReport{std::move(type), std::move(removed), clean, {}};
}

support::Fd _memory_file()
{
    // An anonymous in-memory file, closed on exec.
    support::Fd fd{::memfd_create("korvello-copy", MFD_CLOEXEC)};
    if (!fd) {
        throw_errno("memfd_create");
    }
    return fd;
}

Bytes _read_back(int fd)
{
    Bytes data;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw_errno("fstat");
    }
    // Sized from fstat, then cut to what pread actually returned.
    support::resize_large(data, static_cast<std::size_t>(st.st_size));
    auto const n = support::pread_full(fd, data.data(), data.size(), 0);
    if (n < 0) {
        throw_errno("read");
    }
    data.resize(static_cast<std::size_t>(n));
    return data;
}

std::uint64_t input_size(Input const& in)
{
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) {
        throw_errno("fstat");
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Bytes read_input(Input const& in, std::size_t limit, char const* too_large)
{
    auto const size = input_size(in);
    // The size limit is checked before any buffer is allocated.
    if (size > limit) {
        throw ProcessingError(too_large);
    }
    Bytes data;
    support::resize_large(data, static_cast<std::size_t>(size));
    auto const n = support::pread_full(in.fd, data.data(), data.size(), 0);
    if (n < 0) {
        throw_errno("read");
    }
    data.resize(static_cast<std::size_t>(n));  // a file cut short meanwhile reads as such
    return data;
}

support::ZipPtr open_zip(Input const& in) { return support::open_zip(in.fd); }

void write_output(int out, ByteView data)
{
    if (!support::write_all(out, data)) {
        throw OutputError(errno);
    }
}

void restart_output(int out)
{
    // Truncates the copy and rewinds it, so the next write starts at offset 0.
    if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) {
        throw OutputError(errno);
    }
}

}  // namespace korvello::metadata
