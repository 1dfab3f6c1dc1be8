// Audio files: the frames copied by ffmpeg as they stand into a fresh file of their own
// format (the stream copy of video.cpp), which carries no tag, picture, comment or chunk of
// the source. What is read here names what went, and keeps the tags glued to an MP3's or
// FLAC's frames out of what ffmpeg reads.
#include "metadata/audio.h"

#include "metadata/audio_findings.h"

#include "metadata/codec/bytes.h"
#include "metadata/families.h"
#include "metadata/video.h"
#include "support/fd.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace korvello::metadata {
namespace {

// More blocks than any real file has: a hostile one ends the reading here.
constexpr int MAX_BLOCKS = 4096;

// Reads fixed-size headers at any offset of the file.
class FileHeaders {
  public:
    FileHeaders(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const { return size_; }
    // `n` (at most 32) bytes at `at` through a bounds-checked Reader; short past the end.
    Reader at(std::uint64_t at, std::size_t n)
    {
        n = std::min(n, buffer_.size());
        auto const got = at < size_ ? support::pread_full(fd_, buffer_.data(), n, at) : 0;
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "read");
        }
        return Reader{ByteView{buffer_.data(), static_cast<std::size_t>(got)}};
    }

  private:
    int fd_;
    std::uint64_t size_;
    std::array<std::uint8_t, 32> buffer_{};
};

void add(std::vector<std::string>& labels, std::string_view label)
{
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        labels.emplace_back(label);
    }
}

// An ID3v2 size: four bytes of seven bits each; nullopt when a byte has its top bit.
std::optional<std::uint64_t> syncsafe(Reader const& r, std::uint64_t at)
{
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < 4; ++i) {
        if (r.byte(at + i) & 0x80) {
            return std::nullopt;
        }
        v = v << 7 | r.byte(at + i);
    }
    return v;
}

// The length of the ID3v2 tag whose header is at `at` (its footer too), or 0.
std::uint64_t id3v2_length(FileHeaders& file, std::uint64_t at)
{
    auto const r = file.at(at, 10);
    if (!r.is(0, "ID3") || r.byte(3) == 0xFF || r.byte(4) == 0xFF) {
        return 0;
    }
    auto const size = syncsafe(r, 6);
    return size ? 10 + *size + ((r.byte(5) & 0x10) ? 10 : 0) : 0;
}

// What the frames of the ID3v2 tag at `at`, `length` bytes long, hold besides text: read
// while they read straight (a tag unsynchronised as a whole is only named).
void id3v2_frames(FileHeaders& file, std::uint64_t at, std::uint64_t length,
                  std::vector<std::string>& labels)
{
    add(labels, "ID3v2 tags");
    auto const header = file.at(at, 10);
    int const version = header.byte(3);
    auto const flags = header.byte(5);
    if ((flags & 0x80) || version < 2 || version > 4) {
        return;
    }
    std::uint64_t const end = at + length;
    at += 10;
    if ((flags & 0x40) && version > 2) {
        auto const ext = file.at(at, 4);
        at += version == 4 ? syncsafe(ext, 0).value_or(length) : 4 + ext.be(0, 4);
    }
    std::size_t const id_size = version == 2 ? 3 : 4;
    std::uint64_t const header_size = version == 2 ? 6 : 10;
    for (int n = 0; n < MAX_BLOCKS && at + header_size <= end; ++n) {
        auto const r = file.at(at, 10);
        std::string_view const id{reinterpret_cast<char const*>(r.data.data()), id_size};
        if (r.byte(0) == 0 || r.data.size() < header_size) {
            return;  // padding
        }
        std::uint64_t size = version == 2 ? r.be(3, 3) : r.be(4, 4);
        if (version == 4) {
            size = syncsafe(r, 4).value_or(end);
        }
        if (id == "APIC" || id == "PIC") {
            add(labels, "cover art");
        } else if (id == "COMM" || id == "COM") {
            add(labels, "comments");
        } else if (id == "USLT" || id == "ULT") {
            add(labels, "lyrics");
        } else if (id == "PRIV") {
            add(labels, "private data");
        } else if (id == "GEOB" || id == "GEO") {
            add(labels, "embedded files");
        }
        at += header_size + size;
    }
}

// One tag block that ends at `end`: its length and label, or 0.
std::pair<std::uint64_t, std::string_view> trailing_tag(FileHeaders& file, std::uint64_t end)
{
    if (end >= 128 && file.at(end - 128, 3).is(0, "TAG")) {
        // An "enhanced" ID3v1 tag adds 227 bytes in front of it.
        bool const plus = end >= 355 && file.at(end - 355, 4).is(0, "TAG+");
        return {plus ? 355 : 128, "ID3v1 tag"};
    }
    if (end >= 32) {
        auto const r = file.at(end - 32, 32);
        if (r.is(0, "APETAGEX")) {
            // The size counts the items and this footer; a header may come before them.
            std::uint64_t const size = r.le(12, 4) + ((r.le(20, 4) & 0x80000000U) ? 32 : 0);
            return {size, "APE tag"};
        }
    }
    if (end >= 15) {
        auto const r = file.at(end - 15, 15);
        if (r.is(6, "LYRICS200")) {
            std::uint64_t size = 0;
            for (std::uint64_t i = 0; i < 6; ++i) {
                auto const digit = r.byte(i);
                if (digit < '0' || digit > '9') {
                    return {0, {}};
                }
                size = size * 10 + (digit - '0');
            }
            return {size + 15, "lyrics"};
        }
    }
    if (end >= 10) {
        auto const r = file.at(end - 10, 10);
        if (r.is(0, "3DI")) {
            auto const size = syncsafe(r, 6);
            return {size ? *size + 20 : 0, "ID3v2 tags"};
        }
    }
    return {0, {}};
}

// FLAC's metadata blocks after "fLaC": everything but STREAMINFO, SEEKTABLE and PADDING.
void flac_blocks(FileHeaders& file, std::uint64_t at, std::vector<std::string>& labels)
{
    for (int n = 0; n < MAX_BLOCKS && at + 4 <= file.size(); ++n) {
        auto const r = file.at(at, 12);
        auto const type = r.byte(0) & 0x7F;
        std::uint64_t const length = r.be(1, 3);
        if (type == 4) {
            // The vendor string, then the number of comments: the vendor alone is no tag.
            auto const vendor = r.le(4, 4);
            if (file.at(at + 8 + vendor, 4).le(0, 4) > 0) {
                add(labels, "comments");
            }
        } else if (type == 6) {
            add(labels, "cover art");
        } else if (type == 2) {
            add(labels, "application data");
        } else if (type == 5) {
            add(labels, "cue sheet");
        } else if (type == 127) {
            return;  // not a block: the reading has lost its way
        }
        at += 4 + length;
        if (r.byte(0) & 0x80) {
            return;  // the last block
        }
    }
}

// The chunks of a RIFF (little-endian sizes) or AIFF (big-endian) file that are not its
// audio, its format or what every player needs to play it.
void chunks(FileHeaders& file, bool big_endian, AudioScan& scan)
{
    auto& labels = scan.labels;
    // clang-format off
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> NAMES{{
        {"bext", "broadcast info"}, {"iXML", "iXML"},          {"ID3 ", "ID3v2 tags"},
        {"id3 ", "ID3v2 tags"},     {"_PMX", "XMP metadata"},  {"axml", "XML metadata"},
        {"cue ", "cue points"},     {"smpl", "sampler data"},  {"umid", "material id"},
        {"NAME", "name"},           {"AUTH", "author"},        {"ANNO", "annotations"},
        {"(c) ", "copyright"},      {"COMT", "comments"},      {"APPL", "application data"},
        {"MARK", "markers"},        {"DISP", "display text"},
    }};
    // clang-format on
    std::uint64_t at = 12;
    for (int n = 0; n < MAX_BLOCKS && at + 8 <= file.size(); ++n) {
        auto const r = file.at(at, 12);
        std::uint64_t const size = big_endian ? r.be(4, 4) : r.le(4, 4);
        std::string_view const id{reinterpret_cast<char const*>(r.data.data()), 4};
        if (id == "LIST") {
            add(labels, r.is(8, "INFO") ? "INFO tags" : r.is(8, "adtl") ? "cue labels" : "LIST");
        }
        for (auto const& [chunk, label] : NAMES) {
            if (id == chunk) {
                add(labels, label);
                scan.chunks.push_back({std::string{id}, at + 8, size});
            }
        }
        at += 8 + size + (size & 1);  // chunks of both kinds are padded to even sizes
    }
}

}  // namespace

AudioScan _scan_audio(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat");
    }
    FileHeaders file{fd, static_cast<std::uint64_t>(st.st_size)};
    AudioScan scan;
    scan.end = file.size();
    // Tags before the frames, one after another.
    for (int n = 0; n < MAX_BLOCKS; ++n) {
        auto const length = id3v2_length(file, scan.start);
        if (length == 0 || length > scan.end - scan.start) {
            break;
        }
        id3v2_frames(file, scan.start, length, scan.labels);
        scan.start += length;
    }
    auto const head = file.at(scan.start, 12);
    if (head.is(0, "RIFF") || head.is(0, "RF64") || head.is(0, "BW64")) {
        scan.kind = head.is(0, "RIFF") ? AudioScan::Kind::Wav : AudioScan::Kind::Other;
        chunks(file, false, scan);
        return scan;  // the container bounds its own data
    }
    if (head.is(0, "FORM")) {
        scan.kind = AudioScan::Kind::Aiff;
        chunks(file, true, scan);
        return scan;
    }
    if (head.is(0, "OggS") || head.is(0, "\x30\x26\xB2\x75")) {
        scan.read_tags = false;  // their pages and objects carry their tags: ffprobe names them
        return scan;
    }
    if (head.is(0, "fLaC")) {
        scan.kind = AudioScan::Kind::Flac;
        flac_blocks(file, scan.start + 4, scan.labels);
    } else if (scan.start == 0 && !(head.byte(0) == 0xFF && (head.byte(1) & 0xE0) == 0xE0)) {
        // Neither a tag nor an MPEG audio frame first: content of another kind under an
        // audio name, whose tags ffprobe reads.
        scan.read_tags = false;
    } else {
        scan.kind = AudioScan::Kind::Mpeg;
    }
    // Tags after the frames, last first.
    for (int n = 0; n < MAX_BLOCKS; ++n) {
        auto const [length, label] = trailing_tag(file, scan.end);
        if (length == 0 || length > scan.end - scan.start) {
            break;
        }
        scan.end -= length;
        add(scan.labels, label);
    }
    return scan;
}

CleanReport strip_audio(Input const& in, std::string_view ext, int out, Progress const& progress)
{
    auto scan = _scan_audio(in.fd);
    Findings findings;
    find_audio(in.fd, scan, findings);
    auto report = _copy_streams(in, ext, out,
                                {.type = "audio",
                                 .found = std::move(scan.labels),
                                 .start = scan.start,
                                 .end = scan.end,
                                 .probe = !scan.read_tags},
                                VideoLimits{}, progress);
    auto found = findings.take();  // the tags' values before what ffprobe read of the rest
    found.insert(found.end(), report.found.begin(), report.found.end());
    report.found = std::move(found);
    return report;
}

}  // namespace korvello::metadata
