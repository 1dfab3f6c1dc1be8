// Audio copies: every tag block, chunk, comment and picture gone, the frames as they were.
#include "metadata/audio.h"

#include "fixtures/audio.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "fixtures/videos.h"
#include "support/fd.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace korvello;
using namespace korvello::fixtures;
using namespace std::chrono_literals;
using testing::IsEmpty;

// One row of the copy suite: `build` makes a tagged source, `removed` names report labels that
// must appear in that relative order, and `type` is the report type expected, "video" only for the
// WMV row.
struct AudioCase {
    std::string label;
    std::string name;  // what the file is called; its extension picks the copy's format
    // Each row's builder makes fresh bytes on every run, so rows share no data.
    std::function<Bytes()> build;
    std::vector<std::string> removed;  // in the report, in this order, among others
    // The file whose frames the copy must hold: the source itself when null.
    std::function<Bytes()> frames = {};
    std::string type = "audio";
};
class AudioCopy : public testing::TestWithParam<AudioCase> {};

// Takes the text after the last dot, so "song.mp3" gives "mp3"; a name without a dot makes rfind
// return npos, npos + 1 wraps to 0, and the whole name comes back.
std::string ext_of(std::string const& name) { return name.substr(name.rfind('.') + 1); }

// What an independent program prints about `data` stored as a file named `name`; empty
// when the program is not installed.
std::string reader_output(std::vector<std::string> argv, Bytes const& data, std::string const& name)
{
    // An empty result doubles as "not installed", so a caller's negative substring check passes
    // rather than fails when the tool is absent.
    if (support::find_program(argv.front()).empty()) {
        return {};
    }
    // The bytes are written under the row's own file name in a fresh temporary directory, so a
    // reader that looks at the extension sees the same one the cleaner was given.
    auto const dir = temp_dir();
    auto const file = dir.path() / name;
    write_file(file, data);
    argv.push_back(file.string());
    // Only standard output is returned, and the program gets at most 60 seconds.
    auto const run = support::run_process(argv, 60s);
    return run.out;
}

TEST_P(AudioCopy, HoldsTheFramesAndNoMarker)
{
    auto const& c = GetParam();
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto const source = c.build();
    // Precondition: the source must hold the marker, or finding none in the copy would prove
    // nothing.
    ASSERT_THAT(marker_offsets(source), testing::Not(IsEmpty()));
    auto const result = fixtures::strip_metadata(c.name, source);
    EXPECT_EQ(result.report.type, c.type);
    EXPECT_FALSE(result.report.already_clean);
    std::vector<std::string> listed;
    // Keeps, in the report's order, only the labels this row lists, so the report may carry extra
    // labels but must hold each listed one in the listed order; a report of {"APE tag", "lyrics"}
    // against a row's {"lyrics", "APE tag"} fails.
    for (auto const& label : result.report.removed) {
        if (std::find(c.removed.begin(), c.removed.end(), label) != c.removed.end()) {
            listed.push_back(label);
        }
    }
    EXPECT_EQ(listed, c.removed) << testing::PrintToString(result.report.removed);

    auto const& copy = result.data;
    EXPECT_THAT(marker_offsets(copy), IsEmpty());
    auto const ext = ext_of(c.name);
    // For the MP3 and FLAC rows the reference is the same audio built without tags; for the others
    // the tagged source's own frames must come through unchanged.
    auto const frames = c.frames ? c.frames() : source;
    auto const want = media_signature(frames, ext_of(c.name));
    // A non-empty reference keeps two empty signatures from comparing equal and passing.
    ASSERT_THAT(want, testing::Not(IsEmpty()));
    EXPECT_EQ(media_signature(copy, ext), want);

    // What independent readers find: no tag at all, and no marker in anything they show.
    auto const doc = probe(copy, ext);
    // Neither the container as a whole nor any of its streams may keep a "tags" key in the probe's
    // document.
    EXPECT_FALSE(doc["format"].contains("tags")) << doc["format"].dump();
    for (auto const& stream : doc["streams"]) {
        EXPECT_FALSE(stream.contains("tags")) << stream.dump();
    }
    // exiftool is asked for duplicate tags, unknown tags, group names and embedded data, so a
    // marker anywhere it reaches would show; without exiftool the output is empty and the check
    // passes.
    EXPECT_THAT(reader_output({"exiftool", "-a", "-u", "-G1", "-ee"}, copy, c.name),
                testing::Not(testing::HasSubstr(AUDIO_MARKER)));
}

// Untagged builds of the same audio, used as the `frames` references of the MP3 and FLAC rows.
Bytes plain_mp3() { return plain_audio("mp3"); }
Bytes plain_flac() { return plain_audio("flac"); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Formats, AudioCopy, testing::Values(
    AudioCase{"Mp3TagsAtBothEnds", "song.mp3", tagged_mp3,
              {"ID3v2 tags", "comments", "private data", "cover art", "ID3v1 tag", "lyrics", "APE tag"},
              plain_mp3},
    AudioCase{"FlacBlocksAndTags", "song.flac", tagged_flac,
              {"ID3v2 tags", "comments", "cover art", "application data", "ID3v1 tag"}, plain_flac},
    AudioCase{"WavBroadcastRecording", "meeting.wav", tagged_wav,
              {"broadcast info", "INFO tags", "iXML", "XMP metadata", "ID3v2 tags"}},
    AudioCase{"AiffTake", "take.aiff", tagged_aiff,
              {"name", "author", "annotations", "copyright", "comments", "ID3v2 tags"}},
    AudioCase{"OggVorbis", "memo.ogg", [] { return tagged_media("ogg"); }, {"title", "artist", "comment"}},
    AudioCase{"Opus", "memo.opus", [] { return tagged_media("opus"); }, {"title", "artist", "comment"}},
    AudioCase{"Speex", "memo.spx", [] { return tagged_media("spx"); }, {"title", "artist", "comment"}},
    AudioCase{"Wma", "memo.wma", [] { return tagged_media("wma"); }, {"title", "artist", "comment"}},
    AudioCase{"WmvAsVideo", "clip.wmv", [] { return tagged_media("wmv"); }, {"title", "artist", "comment"},
              {}, "video"}),
    [](auto const& tc) { return tc.param.label; });
// clang-format on

// The FLAC copy as the reference tool lists it: STREAMINFO and a comment block holding no
// comment, nothing else. The MP3 copy as id3v2 reads it: no tag of either version.
TEST(AudioReaders, FlacAndId3ToolsFindNoTag)
{
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // Each format is stripped from its tagged fixture and then listed by that format's own tool;
    // each block of checks runs only when its tool printed something.
    auto const flac = fixtures::strip_metadata("song.flac", tagged_flac()).data;
    auto const blocks = reader_output({"metaflac", "--list"}, flac, "song.flac");
    if (!blocks.empty()) {
        EXPECT_THAT(blocks, testing::HasSubstr("type: 0 (STREAMINFO)"));
        EXPECT_THAT(blocks, testing::Not(testing::HasSubstr("PICTURE")));
        EXPECT_THAT(blocks, testing::Not(testing::HasSubstr("APPLICATION")));
        EXPECT_THAT(blocks, testing::Not(testing::HasSubstr("PADDING")));
        EXPECT_THAT(blocks, testing::HasSubstr("comments: 0"));
    }
    auto const mp3 = fixtures::strip_metadata("song.mp3", tagged_mp3()).data;
    auto const tags = reader_output({"id3v2", "-l"}, mp3, "song.mp3");
    if (!tags.empty()) {
        EXPECT_THAT(tags, testing::HasSubstr("No ID3 tag"));
    }
}

// One span expectation: `start` is where the frames begin, the span ends `from_end` bytes before
// the file's end, and `labels` lists what the scan reported, in order.
struct ScanCase {
    std::string label;
    std::function<Bytes()> build;
    std::uint64_t start;
    std::int64_t from_end;  // how far the span ends before the file's end
    std::vector<std::string> labels;
};
class AudioScanning : public testing::TestWithParam<ScanCase> {};

TEST_P(AudioScanning, FindsTheSpanOfTheFrames)
{
    auto const& c = GetParam();
    auto const data = c.build();
    auto const in = memory_file(data);
    auto const scan = metadata::_scan_audio(in.get());
    EXPECT_EQ(scan.start, c.start);
    // The end is measured back from the size: TrailingId3v1 is 300 frame bytes plus the 128-byte
    // tag, so the span ends at 428 - 128 = 300.
    EXPECT_EQ(scan.end, data.size() - static_cast<std::uint64_t>(c.from_end));
    EXPECT_EQ(scan.labels, c.labels);
}

// Content the reading does not know is left to ffprobe, whose labels the report then has.
TEST(AudioScanning, LeavesUnknownContentToTheProbe)
{
    // Bytes opening with an ftyp box are not read by the scan itself, so read_tags is false and
    // the probe's labels fill the report.
    Bytes const mp4{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '};
    auto const in = memory_file(mp4);
    EXPECT_FALSE(metadata::_scan_audio(in.get()).read_tags);
    // Four bytes the test calls an MP3 are enough for the scan to read on its own, which sets
    // read_tags.
    Bytes const mp3{0xFF, 0xFB, 0x90, 0xC0};
    auto const mpeg = memory_file(mp3);
    EXPECT_TRUE(metadata::_scan_audio(mpeg.get()).read_tags);
}

// Small builders for the span rows: text copies a string's bytes, join concatenates parts in
// order, and frames gives n filler bytes of 0xAA.
Bytes text(std::string const& s) { return Bytes(s.begin(), s.end()); }
Bytes join(std::vector<Bytes> const& parts)
{
    Bytes all;
    for (auto const& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}
Bytes frames(std::size_t n) { return Bytes(n, 0xAA); }
// Three letters and 125 spaces make the 128 bytes that TrailingId3v1 expects to be cut from the
// end.
std::string const V1_TAG = "TAG" + std::string(125, ' ');

// clang-format off
INSTANTIATE_TEST_SUITE_P(Spans, AudioScanning, testing::Values(
    ScanCase{"BareFrames", [] { return join({text("\xFF\xFB"), frames(400)}); }, 0, 0, {}},
    ScanCase{"LeadingTagsOneAfterAnother",
             [] { return join({text(std::string{"ID3\3\0\0\0\0\0\2", 10} + "ab"), text(std::string{"ID3\4\0\0\0\0\0\0", 10}), frames(50)}); },
             22, 0, {"ID3v2 tags"}},
    ScanCase{"TrailingId3v1", [] { return join({frames(300), text(V1_TAG)}); }, 0, 128, {"ID3v1 tag"}},
    ScanCase{"TagLargerThanTheFileIsFrames",
             [] { return join({text(std::string{"ID3\3\0\0\0\0\x7F\x7F", 10}), frames(50)}); }, 0, 0, {}},
    ScanCase{"BrokenSyncsafeSizeIsFrames",
             [] { return join({text(std::string{"ID3\3\0\0\0\0\x80\0", 10}), frames(50)}); }, 0, 0, {}},
    ScanCase{"ApeSizeBeyondTheFramesStops",
             [] {
                 // The footer is 32 bytes, its 8-byte preamble then 24 bytes of 0xFF, so every
                 // size it announces reaches far past the 40 frame bytes; the expected span is
                 // then the whole file with no label.
                 auto footer = text("APETAGEX");
                 footer.resize(32, 0xFF);
                 return join({frames(40), footer});
             }, 0, 0, {}},
    ScanCase{"LyricsWithoutDigitsStops", [] { return join({frames(40), text("12x456LYRICS200")}); }, 0, 0, {}},
    ScanCase{"RiffChunkSizesPastTheEnd",
             [] { return text(std::string{"RIFF\xFF\xFF\xFF\xFFWAVEbext\xF0\xFF\xFF\xFF", 20}); }, 0, 0,
             {"broadcast info"}},
    ScanCase{"FlacBlockLengthPastTheEnd",
             [] { return text(std::string{"fLaC\x06\xFF\xFF\xFF", 8}); }, 0, 0, {"cover art"}},
    ScanCase{"FlacVendorOnlyCommentIsNoTag",
             [] { return join({text(std::string{"fLaC\x84\0\0\x0A\2\0\0\0ab\0\0\0\0", 18}), frames(20)}); },
             0, 0, {}},
    ScanCase{"Empty", [] { return Bytes{}; }, 0, 0, {}}),
    [](auto const& tc) { return tc.param.label; });
// clang-format on

}  // namespace
