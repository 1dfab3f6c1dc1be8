#include "metadata/audio_findings.h"

#include "support/fd.h"

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace korvello::metadata {
namespace {

// The file as TagLib reads it, through pread: the descriptor's offset stays where it was
// for the tools that read it next. Nothing is ever written.
class FdStream : public TagLib::IOStream {
  public:
    FdStream(int fd, long size) : fd_(fd), size_(size) {}
    TagLib::FileName name() const override { return "audio"; }
    TagLib::ByteVector readBlock(unsigned long length) override
    {
        auto const left = static_cast<unsigned long>(size_ - std::min(pos_, size_));
        TagLib::ByteVector block(static_cast<unsigned>(std::min(length, left)));
        auto const got =
            support::pread_full(fd_, block.data(), block.size(), static_cast<std::uint64_t>(pos_));
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "read");
        }
        block.resize(static_cast<unsigned>(got));
        pos_ += got;
        return block;
    }
    void writeBlock(TagLib::ByteVector const&) override {}
    void insert(TagLib::ByteVector const&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override
    {
        long const base = p == Beginning ? 0 : p == Current ? pos_ : size_;
        pos_ = std::max(0L, base + offset);
    }
    long tell() const override { return pos_; }
    long length() override { return size_; }
    void truncate(long) override {}

  private:
    int fd_;
    long size_;
    long pos_ = 0;
};

// TagLib tells of damage on standard error unless told otherwise; the copy judges the file.
class Quiet : public TagLib::DebugListener {
    void printMessage(TagLib::String const&) override {}
};

void quiet_taglib()
{
    static Quiet quiet;
    static std::once_flag once;
    std::call_once(once, [] { TagLib::setDebugListener(&quiet); });
}

struct Known {
    std::string_view key;  // TagLib's property name, the same for every kind of tag
    Group group;
    char const* name;
};
// clang-format off
constexpr std::array<Known, 17> KNOWN{{
    {"ARTIST",         Group::People, "Artist"},
    {"ALBUMARTIST",    Group::People, "Artist"},
    {"ORIGINALARTIST", Group::People, "Artist"},
    {"CONDUCTOR",      Group::People, "Artist"},
    {"REMIXER",        Group::People, "Artist"},
    {"COMPOSER",       Group::People, "Composer"},
    {"LYRICIST",       Group::People, "Writer"},
    {"ENCODEDBY",      Group::People, "Encoded by"},
    {"COPYRIGHT",      Group::People, "Copyright"},
    {"OWNER",          Group::People, "Owner"},
    {"ENCODING",       Group::Device, "Software"},
    {"ENCODER",        Group::Device, "Software"},
    {"DATE",           Group::Times,  "Created"},
    {"ORIGINALDATE",   Group::Times,  "Created"},
    {"ENCODINGTIME",   Group::Times,  "Created"},
    {"TAGGINGDATE",    Group::Times,  "Modified"},
    {"TITLE",          Group::Other,  "Title"},
}};
// clang-format on

// One tag's properties under `label`; comments are counted under `comments`. Each kind of
// tag has its own properties(), which the base class does not reach.
template <class Tag> void find_properties(Tag const* tag, std::string_view label,
                                          std::string_view comments, Findings& findings)
{
    if (!tag) {
        return;
    }
    std::size_t others = 0;
    for (auto const& [key, values] : tag->properties()) {
        auto const name = key.to8Bit(true);
        if (name == "COMMENT" || name == "DESCRIPTION") {
            findings.others(comments, values.size(), "values");
            continue;
        }
        auto const known =
            std::find_if(KNOWN.begin(), KNOWN.end(), [&](Known const& k) { return k.key == name; });
        bool const place =
            name.find("LOCATION") != std::string::npos || name.find("GPS") != std::string::npos;
        for (auto const& value : values) {
            auto const text = value.to8Bit(true);
            if (place) {
                findings.add(label, Group::Location, "Location", text);
            } else if (known == KNOWN.end()) {
                ++others;
            } else if (known->group == Group::Times) {
                findings.add(label, known->group, known->name, shown_time(text));
            } else if (!(known->group == Group::Device &&
                         (text.starts_with("Lavf") || text == "ffmpeg"))) {
                findings.add(label, known->group, known->name, text);  // not ffmpeg's own
            }
        }
    }
    findings.others(label, others);
}

std::size_t pictures_in(TagLib::ID3v2::Tag const* tag)
{
    return tag ? tag->frameListMap()["APIC"].size() + tag->frameListMap()["PIC"].size() : 0;
}

// `size` bytes of the file at `at`, at most `limit` of them.
std::string read_text(int fd, std::uint64_t at, std::uint64_t size, std::size_t limit)
{
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)), '\0');
    auto const got = support::pread_full(fd, text.data(), text.size(), at);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
}

// A fixed-size text field: up to its first NUL.
std::string field(std::string const& chunk, std::size_t at, std::size_t size)
{
    if (at >= chunk.size()) {
        return {};
    }
    auto text = chunk.substr(at, size);
    return text.substr(0, text.find('\0'));
}

// The chunks this reading knows by their layout: broadcast info and AIFF's text chunks.
void find_chunks(int fd, AudioScan const& scan, Findings& findings)
{
    for (auto const& chunk : scan.chunks) {
        // AIFF's text, which some writers end with a NUL
        auto const text = [&] { return field(read_text(fd, chunk.at, chunk.size, 1024), 0, 1024); };
        if (chunk.id == "bext") {
            // Description 256, originator 32, its reference 32, date 10 and time 8.
            auto const bext = read_text(fd, chunk.at, chunk.size, 602);
            constexpr char const* label = "broadcast info";
            findings.add(label, Group::Other, "Description", field(bext, 0, 256));
            findings.add(label, Group::Device, "Created with", field(bext, 256, 32));
            if (!field(bext, 288, 32).empty()) {
                findings.identifier(label);
            }
            findings.add(label, Group::Times, "Created",
                         shown_time(field(bext, 320, 10) + " " + field(bext, 330, 8)));
        } else if (chunk.id == "NAME") {
            findings.add("name", Group::Other, "Title", text());
        } else if (chunk.id == "AUTH") {
            findings.add("author", Group::People, "Author", text());
        } else if (chunk.id == "(c) ") {
            findings.add("copyright", Group::People, "Copyright", text());
        } else if (chunk.id == "ANNO") {
            findings.others("annotations", 1, "values");
        }
    }
}

}  // namespace

// TagLib walks every chunk of a WAV or AIFF file into a list of its own: a file of a million
// chunks takes it a second and a gigabyte. Real recordings have a dozen; past this many the
// tags' values are not read (their labels still are), the chunks below still are.
constexpr std::size_t MAX_TAGLIB_CHUNKS = 1024;

void find_audio(int fd, AudioScan const& scan, Findings& findings)
{
    if (!scan.read_tags) {
        return;
    }
    bool const riff = scan.kind == AudioScan::Kind::Wav || scan.kind == AudioScan::Kind::Aiff;
    if (riff && scan.chunks.size() > MAX_TAGLIB_CHUNKS) {
        find_chunks(fd, scan, findings);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat");
    }
    quiet_taglib();
    FdStream stream{fd, static_cast<long>(st.st_size)};
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    // An MP3's or FLAC's leading ID3v2 tag has its comments and pictures named apart; in a
    // WAV or AIFF chunk they are part of "ID3v2 tags".
    constexpr char const* ID3 = "ID3v2 tags";
    switch (scan.kind) {
    case AudioScan::Kind::Mpeg: {
        TagLib::MPEG::File file{&stream, frames, false};
        find_properties(file.ID3v2Tag(), ID3, "comments", findings);
        find_properties(file.APETag(), "APE tag", "APE tag", findings);
        find_properties(file.ID3v1Tag(), "ID3v1 tag", "ID3v1 tag", findings);
        findings.others("cover art", pictures_in(file.ID3v2Tag()), "values");
        break;
    }
    case AudioScan::Kind::Flac: {
        TagLib::FLAC::File file{&stream, frames, false};
        find_properties(file.ID3v2Tag(), ID3, "comments", findings);
        find_properties(file.xiphComment(), "comments", "comments", findings);
        find_properties(file.ID3v1Tag(), "ID3v1 tag", "ID3v1 tag", findings);
        findings.others("cover art", pictures_in(file.ID3v2Tag()) + file.pictureList().size(),
                        "values");
        break;
    }
    case AudioScan::Kind::Wav: {
        TagLib::RIFF::WAV::File file{&stream, false};
        find_properties(file.ID3v2Tag(), ID3, ID3, findings);
        find_properties(file.InfoTag(), "INFO tags", "INFO tags", findings);
        findings.others(ID3, pictures_in(file.ID3v2Tag()), "values");
        break;
    }
    case AudioScan::Kind::Aiff: {
        TagLib::RIFF::AIFF::File file{&stream, false};
        find_properties(file.tag(), ID3, ID3, findings);
        findings.others(ID3, pictures_in(file.tag()), "values");
        break;
    }
    case AudioScan::Kind::Other:
        break;
    }
    find_chunks(fd, scan, findings);
}

}  // namespace korvello::metadata
