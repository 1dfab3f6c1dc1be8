#include "metadata/video.h"

#include "metadata/families.h"

#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "fixtures/videos.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace korvello::metadata {
namespace {
using fixtures::strip_video;
using fixtures::StripResult;

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::StrEq;
using testing::ThrowsMessage;

// These three sentences are compared with StrEq against ProcessingError's message, so the
// library's wording and these constants must change together.
constexpr char const* UNSUPPORTED = "Could not process this video (unsupported or corrupt format).";
constexpr char const* TOO_LONG = "Video took too long to process and was aborted.";
constexpr char const* UNAVAILABLE = "Video processing is unavailable on this server.";

// Lists the bare file names in a directory in iteration order; callers compare two snapshots of
// one folder or expect an exact name list, so an added scratch file shows up as a difference.
std::vector<std::string> entries(std::filesystem::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// ---------------------------------------------------------------------------------------
// The report, from ffprobe's JSON alone.

struct ReportCase {
    // Used only as the gtest parameter name, so it must stay a valid identifier and unique within
    // the suite.
    std::string_view label;
    std::string json;
    // Expected labels in the exact order _read_probe produces them; the cases show a fixed order
    // of known kinds, then a count of other names, then chapters, then cover art.
    std::vector<std::string> labels;
    // Defaults mean a case giving only JSON and labels expects parseable output with no video or
    // audio stream; unparsable cases pass false explicitly.
    bool parsed = true;
    bool has_media = false;
};
// Each ReportCase is one instance; the lambda at the end of the instantiation names it by label.
class ProbeReportRules : public testing::TestWithParam<ReportCase> {};

TEST_P(ProbeReportRules, LabelsTheTagsInOrder)
{
    auto const& c = GetParam();
    // _read_probe takes ffprobe's raw stdout, so empty output, a crash message or cut-off JSON
    // reach it unchanged and must come back with parsed false rather than throw.
    auto const report = _read_probe(c.json);
    EXPECT_EQ(report.labels, c.labels);
    EXPECT_EQ(report.parsed, c.parsed);
    EXPECT_EQ(report.has_media, c.has_media);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Tags, ProbeReportRules, testing::Values(
    ReportCase{"PhoneVideo",
               R"({"streams":[{"codec_type":"video","tags":{"creation_time":"2024"}}],
                   "format":{"tags":{"major_brand":"qt  ","minor_version":"0",
                   "compatible_brands":"qt  ","com.apple.quicktime.location.ISO6709":"+52+004/",
                   "creation_time":"2024","com.apple.quicktime.make":"Apple",
                   "com.apple.quicktime.model":"iPhone","com.apple.quicktime.software":"17.1"}}})",
               {"GPS location", "creation time", "make", "model"}, true, true},
    ReportCase{"EncoderOnly",
               R"({"format":{"tags":{"major_brand":"isom","minor_version":"512",
                   "compatible_brands":"isomiso2mp41","encoder":"Lavf59.27.100"}}})",
               {"encoder"}},
    ReportCase{"BrandsDescribeTheContainer",
               R"({"format":{"tags":{"major_brand":"isom","minor_version":"512",
                   "compatible_brands":"isom"}}})",
               {}},
    ReportCase{"WhatOurMuxerWritesIsNotListed",
               R"({"streams":[{"codec_type":"video","tags":{"DURATION":"00:00:01.0",
                   "handler_name":"VideoHandler","vendor_id":"FFMP","language":"und"}},
                   {"codec_type":"audio","tags":{"handler_name":"SoundHandler",
                   "vendor_id":"[0][0][0][0]"}}],
                   "format":{"tags":{"encoder":"Lavf","major_brand":"qt  "}}})",
               {}, true, true},
    ReportCase{"OtherHandlersAndLanguagesCount",
               R"({"streams":[{"codec_type":"video","tags":{"handler_name":"Core Media Video",
                   "language":"eng","vendor_id":"appl"}}]})",
               {"3 metadata tags"}, true, true},
    ReportCase{"NamesCountOnceAcrossFormatAndStreams",
               R"({"streams":[{"codec_type":"audio","tags":{"language":"nld","handler_name":"S"}},
                              {"codec_type":"video","tags":{"language":"nld"}}],
                   "format":{"tags":{"language":"nld"}}})",
               {"2 metadata tags"}, true, true},
    ReportCase{"NamesDifferingInCaseAreDistinct",
               R"({"format":{"tags":{"Language":"eng","language":"eng"}}})",
               {"2 metadata tags"}},
    ReportCase{"FixedOrderWhateverTheFileOrder",
               R"({"format":{"tags":{"comment":"c","artist":"a","title":"t","encoder":"e",
                   "model":"m","make":"k","creation_time":"x"}}})",
               {"creation time", "make", "model", "encoder", "title", "artist", "comment"}},
    ReportCase{"CaseIsKeptFromTheFile",
               R"({"format":{"tags":{"Make":"Canon","TITLE":"Trip","ENCODER":"Lavf58.29.100"}}})",
               {"Make", "ENCODER", "TITLE"}},
    ReportCase{"MakeTwiceUnderTwoNames",
               R"({"format":{"tags":{"make":"Apple","com.apple.quicktime.make":"Apple"}}})",
               {"make", "make"}},
    ReportCase{"GpsAnywhereInAName",
               R"({"streams":[{"codec_type":"data","tags":{"GPSCoordinates":"1 2"}}]})",
               {"GPS location"}},
    ReportCase{"LocationInAStreamTag",
               R"({"streams":[{"codec_type":"video","tags":{"location-eng":"+52+004/"}}]})",
               {"GPS location"}, true, true},
    ReportCase{"OtherDottedNamesOnlyCount",
               R"({"format":{"tags":{"com.apple.quicktime.artist":"Jane"}}})",
               {"1 metadata tags"}},
    ReportCase{"NullMembersAreEmpty", R"({"format":null,"streams":null})", {}},
    ReportCase{"NullTagsAreEmpty",
               R"({"format":{"tags":null},"streams":[{"codec_type":"audio","tags":null}]})",
               {}, true, true},
    ReportCase{"EmptyOutputSaysNothing", "", {}, false},
    ReportCase{"SubtitlesAreNoMediaAndAnAttachmentGoes",
               R"({"streams":[{"codec_type":"subtitle"},{"codec_type":"attachment"}]})",
               {"attachment"}},
    // What the copy writes again is not found metadata: a subtitle's language, a font's name.
    ReportCase{"KeptNamesAreNoTags",
               R"({"streams":[{"index":0,"codec_type":"subtitle","tags":{"language":"eng"}},
                              {"index":1,"codec_type":"attachment","codec_name":"ttf",
                               "tags":{"filename":"a.ttf","mimetype":"font/ttf"}}]})",
               {}},
    ReportCase{"ChaptersAfterTheTags",
               R"({"format":{"tags":{"title":"t"}},"chapters":[{"id":0,"tags":{"title":"Home"}}]})",
               {"title", "chapters"}},
    ReportCase{"ChaptersWithoutTitlesStillCount", R"({"chapters":[{"id":0}]})", {"chapters"}},
    ReportCase{"NoChaptersSaysNothing", R"({"chapters":[]})", {}},
    ReportCase{"CoverArtComesLast",
               R"({"streams":[{"codec_type":"audio","tags":{"album":"a"}},
                   {"codec_type":"video","disposition":{"attached_pic":1}}]})",
               {"1 metadata tags", "cover art"}, true, true},
    ReportCase{"ChaptersBeforeCoverArt",
               R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1}}],
                   "chapters":[{"id":0}]})",
               {"chapters", "cover art"}},
    ReportCase{"CoverArtAloneIsNoMedia",
               R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1}}]})",
               {"cover art"}},
    ReportCase{"NotJson", "Segmentation fault", {}, false},
    ReportCase{"CutOffJson", R"({"format":{"tags":{"title":"x")", {}, false},
    ReportCase{"NotAnObject", "[1,2]", {}, false}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

struct DurationCase {
    // Suite-unique identifier used as the test name.
    std::string_view label;
    // Only the value of the "format" member; the test wraps it into a whole document.
    std::string format;
    // Expected duration; 0 stands for every value that is not a finite non-negative number written
    // as a string.
    double seconds;
};
// One instance per DurationCase, named by label.
class ProbeDuration : public testing::TestWithParam<DurationCase> {};

TEST_P(ProbeDuration, IsTheFormatsLengthInSeconds)
{
    // Builds the document around the fragment, e.g. {"format":{"duration":"30.016000"}} gives
    // 30.016, while "12s", "-4.0", "inf", the number 12 or a format that is an array all give 0.
    auto const report = _read_probe(R"({"format":)" + GetParam().format + "}");
    EXPECT_DOUBLE_EQ(report.duration, GetParam().seconds);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Formats, ProbeDuration, testing::Values(
    DurationCase{"AsFfprobePrintsIt", R"({"duration":"30.016000"})", 30.016},
    DurationCase{"Missing", R"({"tags":{}})", 0},
    DurationCase{"NotAvailable", R"({"duration":"N/A"})", 0},
    DurationCase{"TrailingText", R"({"duration":"12s"})", 0},
    DurationCase{"Negative", R"({"duration":"-4.0"})", 0},
    DurationCase{"Infinite", R"({"duration":"inf"})", 0},
    DurationCase{"NotText", R"({"duration":12})", 0},
    DurationCase{"FormatNotAnObject", "[]", 0}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// ---------------------------------------------------------------------------------------
// ffmpeg's progress output, in the pieces a pipe may cut it into.

constexpr char const* BLOCK_START = "frame=0\nfps=0.00\nbitrate=N/A\ntotal_size=48\n";

// One scripted run of FfmpegProgress: a known duration and the text chunks a pipe might deliver.
struct ProgressCase {
    std::string_view label;
    // Length in seconds the percentage is measured against; 0 means unknown and no percentage is
    // ever given.
    double duration;
    // Consecutive reads from the pipe; a line or a block may be split anywhere between them.
    std::vector<std::string> pieces;
    std::vector<std::optional<int>> reported;  // after each piece
};
// One instance per ProgressCase, named by label.
class ProgressOutput : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressOutput, GivesThePercentageCopiedAsEachBlockEnds)
{
    auto const& c = GetParam();
    // The reader keeps an unfinished line between feed calls, so the state spans all pieces and
    // one reader must see them in order.
    FfmpegProgress reader{c.duration};
    // Collects one result per piece so the vector lines up index by index with c.reported.
    std::vector<std::optional<int>> got;
    for (auto const& piece : c.pieces) {
        // feed gives a value only when a progress= line closes a block with a usable time; e.g.
        // out_time_us=4100000 over 10 s yields 41 once "\n" completes "progress=continue", not
        // earlier.
        got.push_back(reader.feed(piece));
    }
    EXPECT_EQ(got, c.reported);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Blocks, ProgressOutput, testing::Values(
    ProgressCase{"OneBlockAPiece", 10,
                 {BLOCK_START + "out_time_us=2500000\nout_time=00:00:02.5\nprogress=continue\n"s,
                  BLOCK_START + "out_time_us=7000000\nprogress=continue\n"s,
                  BLOCK_START + "out_time_us=10000000\nprogress=end\n"s},
                 {25, 70, 100}},
    ProgressCase{"CutAnywhere", 10,
                 {"out_time", "_us=41", "00000\nprog", "ress=continue", "\n", "out_time_us=5"},
                 {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 41, std::nullopt}},
    ProgressCase{"SeveralBlocksInOnePieceGiveTheLast", 4,
                 {"out_time_us=1000000\nprogress=continue\nout_time_us=3000000\nprogress=continue\n"},
                 {75}},
    ProgressCase{"CarriageReturns", 4, {"out_time_us=1000000\r\nprogress=continue\r\n"}, {25}},
    ProgressCase{"NoTimeBeforeTheFirstPacket", 10,
                 {"out_time_us=N/A\nprogress=continue\n", "out_time_us=1000000\nprogress=continue\n"},
                 {std::nullopt, 10}},
    ProgressCase{"AStreamStartingEarlyCountsFromZero", 10,
                 {"out_time_us=-40000\nprogress=continue\n"}, {0}},
    ProgressCase{"NeverBack", 10,
                 {"out_time_us=6000000\nprogress=continue\n", "out_time_us=5000000\nprogress=continue\n"},
                 {60, 60}},
    ProgressCase{"NotWholeBeforeTheEnd", 10,
                 {"out_time_us=12000000\nprogress=continue\n", "progress=end\n"}, {99, 100}},
    ProgressCase{"UnknownDurationSaysNothing", 0,
                 {"out_time_us=1000000\nprogress=continue\n", "progress=end\n"},
                 {std::nullopt, std::nullopt}},
    ProgressCase{"OtherLinesAreIgnored", 10,
                 {"speed=92.3x\ngarbage\n=\nout_time_us=3000000x\nprogress=continue\n"},
                 {std::nullopt}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// ---------------------------------------------------------------------------------------
// Cleaning real files with the real tools.

class WithFfmpeg : public testing::Test {
  protected:
    // Every derived test skips rather than fails where the tools are absent, so the suite still
    // runs on machines without them.
    void SetUp() override
    {
        if (!fixtures::have_ffmpeg()) {
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
        }
    }
    // Probe limit first, copy limit second; the copy member is the one named limits_.copy
    // elsewhere, and the default constants come from the library.
    VideoLimits limits_{PROBE_TIMEOUT, VIDEO_TIMEOUT};
};

// Tags a clean copy may still carry: the muxer's own structure, with no value from the
// source file.
std::vector<std::string> leftover_tags(nlohmann::json const& doc)
{
    // Collects each surviving tag as key=value so a failure message shows exactly what leaked.
    std::vector<std::string> left;
    // Applies one allow-rule to an object's "tags"; objects without tags are skipped, and
    // non-string values are compared as their JSON text.
    auto check = [&](nlohmann::json const& owner, auto const& allowed) {
        if (!owner.contains("tags")) {
            return;
        }
        for (auto const& [key, value] : owner["tags"].items()) {
            // .template is needed because value's type depends on the generic lambda's parameter.
            auto const text = value.is_string() ? value.template get<std::string>() : value.dump();
            if (!allowed(key, text)) {
                left.push_back(key + "=" + text);
            }
        }
    };
    // value() falls back to an empty object, so a copy with no format section yields no leftovers
    // rather than an exception.
    auto const format = doc.value("format", nlohmann::json::object());
    // Container-level structure the muxer writes itself; encoder passes only as the bare "Lavf",
    // so any versioned encoder string counts as a leftover.
    check(format, [](std::string const& k, std::string const& v) {
        return k == "major_brand" || k == "minor_version" || k == "compatible_brands" ||
               (k == "encoder" && v == "Lavf");
    });
    // A missing streams member falls back to an empty array and contributes nothing.
    for (auto const& s : doc.value("streams", nlohmann::json::array())) {
        // The type decides which names are allowed, e.g. language=eng passes on a subtitle stream
        // but is reported as a leftover on an audio stream.
        auto const type = s.value("codec_type", "");
        // a subtitle's language is how players choose it; a font needs its name and type
        check(s, [&type](std::string const& k, std::string const& v) {
            // Besides subtitle languages and attachment name and type, only the muxer's
            // placeholder values pass: language "und", fixed handler names, the two vendor ids and
            // Matroska's DURATION.
            return (k == "language" && (v == "und" || type == "subtitle")) ||
                   (type == "attachment" && (k == "filename" || k == "mimetype")) ||
                   (k == "handler_name" && v == "SubtitleHandler") ||
                   (k == "vendor_id" && (v == "[0][0][0][0]" || v == "FFMP")) ||
                   (k == "handler_name" && (v == "VideoHandler" || v == "SoundHandler")) ||
                   k == "DURATION";
        });
    }
    return left;
}

// Counts the streams a clean copy should hold: video, audio and one extra kind, but never attached
// pictures, so cover art is not counted; with the default the extra kind is video again and adds
// nothing.
std::size_t media_streams(nlohmann::json const& doc, std::string_view also = "video")
{
    // Each stream adds the bool of its test, so a matching stream counts 1 and any other 0.
    std::size_t n = 0;
    for (auto const& s : doc.value("streams", nlohmann::json::array())) {
        auto const type = s.value("codec_type", "");
        n += (type == "video" || type == "audio" || type == also) &&
             !fixtures::is_attached_picture(s);
    }
    return n;
}

// A stream without codec_type is entered as "?", which fails the later video/audio/subtitle check
// instead of vanishing.
std::set<std::string> stream_types(nlohmann::json const& doc)
{
    std::set<std::string> types;
    for (auto const& s : doc.value("streams", nlohmann::json::array())) {
        types.insert(s.value("codec_type", "?"));
    }
    return types;
}

// One real clip: how to build it, how it is named going in, and what must come out.
struct CleanCase {
    std::string_view label;
    // Called inside the test, so real ffmpeg runs only once the fixture has decided not to skip.
    std::function<fixtures::Bytes()> make;
    std::string source_ext;  // how the fixture is stored for reading back
    std::string ext;         // what the dispatch passes
    // Exact, ordered list of labels the report must give for this clip.
    std::vector<std::string> removed;
    std::string container;  // ffprobe's format_name of the copy
    // Extension used to probe the copy; it differs from ext where an unknown or mismatched name
    // makes the library pick another container.
    std::string out_ext;
};
// Combines the skipping fixture with a CleanCase parameter.
class CleansRealFiles : public WithFfmpeg, public testing::WithParamInterface<CleanCase> {};

TEST_P(CleansRealFiles, CopiesTheMediaAndNothingElse)
{
    auto const& c = GetParam();
    auto const data = c.make();
    // Probed under its true storage extension, not the one passed to strip_video, so the baseline
    // is always correct.
    auto const before = fixtures::probe(data, c.source_ext);
    // Guards the later comparisons: with no streams in the source they would all pass without
    // checking anything.
    ASSERT_FALSE(before.value("streams", nlohmann::json::array()).empty());

    // The byte form returns both the cleaned bytes and the report of what was taken out.
    auto const result = strip_video(data, c.ext, limits_);

    EXPECT_EQ(result.report.type, "video");
    EXPECT_EQ(result.report.removed, c.removed);

    auto const after = fixtures::probe(result.data, c.out_ext);
    // format_name is ffprobe's demuxer list, e.g. "mov,mp4,m4a,3gp,3g2,mj2" for every MP4-family
    // output and "matroska,webm" for Matroska.
    EXPECT_EQ(after["format"].value("format_name", ""), c.container);
    EXPECT_THAT(leftover_tags(after), IsEmpty());
    EXPECT_THAT(after.value("chapters", nlohmann::json::array()), IsEmpty());
    // Subtitles are content; the fixtures attach no fonts.
    EXPECT_EQ(after.value("streams", nlohmann::json::array()).size(),
              media_streams(before, "subtitle"));
    EXPECT_THAT(stream_types(after), testing::Each(testing::AnyOf("video", "audio", "subtitle")));
    // Packet-level signature taken under each side's own extension, so the media must match even
    // when the container changed.
    EXPECT_EQ(fixtures::media_signature(result.data, c.out_ext),
              fixtures::media_signature(data, c.source_ext));
}

// Subtitle tracks are content: copied as they are with their language alone; a Matroska
// file's fonts for them stay with their name and type; other attachments go.
class KeepsSubtitles : public WithFfmpeg, public testing::WithParamInterface<std::string> {};

// Runs once for mkv and once for mp4.
TEST_P(KeepsSubtitles, TracksStayWithTheirLanguageAndFontsWithTheirName)
{
    auto const& ext = GetParam();
    // Built with the real tools, so it sits after SetUp's skip.
    auto const data = fixtures::subtitled_media(ext);
    auto const result = strip_video(data, ext, limits_);
    auto const after = fixtures::probe(result.data, ext);
    EXPECT_THAT(leftover_tags(after), IsEmpty());
    // Subtitle packets are compared as well as media ones, so converting or re-timing a track
    // would fail here.
    EXPECT_EQ(fixtures::subtitle_signature(result.data, ext),
              fixtures::subtitle_signature(data, ext));
    EXPECT_EQ(fixtures::media_signature(result.data, ext), fixtures::media_signature(data, ext));
    std::vector<std::string> languages;
    std::vector<std::string> attachments;
    // Gathers every subtitle language and each attachment's name and type in stream order.
    for (auto const& s : after.value("streams", nlohmann::json::array())) {
        auto const tags = s.value("tags", nlohmann::json::object());
        if (s.value("codec_type", "") == "subtitle") {
            languages.push_back(tags.value("language", ""));
        } else if (s.value("codec_type", "") == "attachment") {
            attachments.push_back(tags.value("filename", "") + " " + tags.value("mimetype", ""));
        }
    }
    // Both tracks keep their languages, in source order.
    EXPECT_THAT(languages, ElementsAre("eng", "fre"));
    // Only the Matroska fixture carries attachments, so the font checks apply to it alone.
    if (ext == "mkv") {
        EXPECT_THAT(attachments, ElementsAre("font.ttf application/x-truetype-font"));
        // One attachment is still reported removed although the font stays, matching the rule that
        // only fonts are kept.
        EXPECT_THAT(result.report.removed, testing::Contains("attachment"));
    }
    // Raw bytes as text, so plain-text personal values can be searched for directly.
    auto const copy = std::string(result.data.begin(), result.data.end());
    EXPECT_EQ(copy.find("Jane Roe"), std::string::npos);
    EXPECT_EQ(copy.find("12 Elm Street"), std::string::npos);
    // Matroska is the only container here that keeps an attachment, and this string is expected in
    // the copy in exactly that case.
    EXPECT_EQ(copy.find("its bytes must arrive whole") != std::string::npos, ext == "mkv");
    // Cleaning the output again must find nothing, which shows the kept language, font name and
    // muxer tags are not reported as found metadata.
    EXPECT_TRUE(strip_video(result.data, ext, limits_).report.already_clean);
}

INSTANTIATE_TEST_SUITE_P(Containers, KeepsSubtitles, testing::Values("mkv", "mp4"));

// Bitmap subtitles (scanned from a disc) are content as much as text ones are.
class KeepsBitmapSubtitles : public WithFfmpeg, public testing::WithParamInterface<std::string> {};

// Runs once for mkv and once for mp4.
TEST_P(KeepsBitmapSubtitles, TrackIsCopiedPacketForPacket)
{
    auto const& ext = GetParam();
    auto const data = fixtures::bitmap_subtitled_media(ext);
    auto const before = fixtures::subtitle_signature(data, ext);
    // Exactly one subtitle track, in the bitmap codec each container stores: dvd_subtitle in MP4,
    // hdmv_pgs_subtitle in Matroska.
    ASSERT_THAT(before, ElementsAre(testing::StartsWith(ext == "mp4" ? "dvd_subtitle:"
                                                                     : "hdmv_pgs_subtitle:")));
    auto const result = strip_video(data, ext, limits_);
    // Same signature as before means the track was copied packet for packet, not re-encoded.
    EXPECT_EQ(fixtures::subtitle_signature(result.data, ext), before);
    auto const after = fixtures::probe(result.data, ext);
    EXPECT_THAT(leftover_tags(after), IsEmpty());
    auto const& streams = after["streams"];
    // Finds the first subtitle stream; the assertion below stops the test if there is none, so sub
    // is only used when found.
    auto const sub = std::find_if(streams.begin(), streams.end(), [](auto const& s) {
        return s.value("codec_type", "") == "subtitle";
    });
    ASSERT_NE(sub, streams.end());
    // Its language must be carried into the copy.
    EXPECT_EQ(sub->value("tags", nlohmann::json::object()).value("language", ""), "ger");
    auto const copy = std::string(result.data.begin(), result.data.end());
    EXPECT_EQ(copy.find("Jane Roe"), std::string::npos);
    // The second pass must report nothing left, as for text subtitles.
    EXPECT_TRUE(strip_video(result.data, ext, limits_).report.already_clean);
}

INSTANTIATE_TEST_SUITE_P(Containers, KeepsBitmapSubtitles, testing::Values("mkv", "mp4"));

// make_media takes ffmpeg input and encoding arguments plus the target extension; this is a
// half-second MPEG-4 AVI with a title and artist to be removed.
fixtures::Bytes tagged_avi()
{
    return fixtures::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5",
                                 "-c:v", "mpeg4", "-metadata", "title=Garden", "-metadata",
                                 "artist=Jane Roe"},
                                "avi");
}

// Audio-only: half a second of sine in AAC with artist and comment tags, checking that a clip with
// no video still counts as video for cleaning.
fixtures::Bytes tagged_m4a()
{
    return fixtures::make_media({"-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=8000", "-c:a",
                                 "aac", "-metadata", "artist=Jane Roe", "-metadata",
                                 "comment=voice memo"},
                                "m4a");
}

// Two lavfi inputs: audio from the first, a single red frame from the second marked attached_pic,
// so the report must list "cover art" and the copy must drop that stream.
fixtures::Bytes cover_art_m4a()
{
    // clang-format off
    return fixtures::make_media({
        "-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=8000",
        "-f", "lavfi", "-i", "color=c=red:size=32x32:duration=0.1",
        "-map", "0:a", "-map", "1:v", "-frames:v", "1",
        "-c:a", "aac", "-c:v", "mjpeg", "-disposition:v", "attached_pic"}, "m4a");
    // clang-format on
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Containers, CleansRealFiles, testing::Values(
    CleanCase{"PhoneMov", fixtures::phone_mov, "mov", "mov",
              {"GPS location", "creation time", "make", "model"}, "mov,mp4,m4a,3gp,3g2,mj2", "mov"},
    CleanCase{"EncoderOnlyMp4", fixtures::encoder_only_mp4, "mp4", "mp4", {"encoder"},
              "mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
    CleanCase{"TaggedMp4", fixtures::tagged_mp4, "mp4", "mp4",
              {"GPS location", "creation time", "encoder", "title", "artist", "comment"},
              "mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
    CleanCase{"MkvWithSubtitlesChaptersAndAttachment", fixtures::rich_mkv, "mkv", "mkv",
              {"ENCODER", "title", "ARTIST", "COMMENT", "chapters", "attachment"}, "matroska,webm",
              "mkv"},
    CleanCase{"Mp4ContentNamedMkvComesOutAsMatroska", fixtures::tagged_mp4, "mp4", "mkv",
              {"GPS location", "creation time", "encoder", "title", "artist", "comment"},
              "matroska,webm", "mkv"},
    // Its SubRip track is written as MP4's own text format, word for word.
    CleanCase{"MatroskaWithoutExtensionComesOutAsMp4", fixtures::rich_mkv, "mkv", "",
              {"ENCODER", "title", "ARTIST", "COMMENT", "chapters", "attachment"},
              "mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
    CleanCase{"UnknownExtensionComesOutAsMp4", fixtures::phone_mov, "mov", "bin",
              {"GPS location", "creation time", "make", "model"}, "mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
    CleanCase{"TaggedAvi", tagged_avi, "avi", "avi", {"title", "artist"}, "avi", "avi"},
    CleanCase{"AudioOnlyM4a", tagged_m4a, "m4a", "m4a", {"encoder", "artist", "comment"},
              "mov,mp4,m4a,3gp,3g2,mj2", "m4a"},
    CleanCase{"Mp4CoverArt", fixtures::cover_art_mp4, "mp4", "mp4",
              {"encoder", "title", "cover art"}, "mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
    CleanCase{"M4aCoverArt", cover_art_m4a, "m4a", "m4a", {"encoder", "cover art"},
              "mov,mp4,m4a,3gp,3g2,mj2", "m4a"},
    CleanCase{"MkvChaptersOnly", fixtures::chapters_only_mkv, "mkv", "mkv", {"chapters"},
              "matroska,webm", "mkv"},
    CleanCase{"MkvPhotoAttachment", fixtures::photo_attached_mkv, "mkv", "mkv",
              {"ENCODER", "cover art"}, "matroska,webm", "mkv"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// User data inside the H.264 and HEVC bitstreams goes from every packet and codec record;
// the pictures, their HDR signalling and the stream's display matrix stay.
struct BitstreamCase {
    // Suite-unique test name.
    std::string_view label;
    // Builds the clip in the given container, so one generator serves both mp4 and mkv.
    std::function<fixtures::Bytes(std::string const&)> make;
    std::string ext;
    // Ordered labels; MP4 reports encoder and Matroska ENCODER, as the tag's case is kept from the
    // file.
    std::vector<std::string> removed;
    // The HDR fixtures carry no marker, so their removed list lacks "user data in the video
    // stream" and only the encoder settings go.
    bool marker = true;  // the fixture carries SEI_MARKER
};
// Combines the skipping fixture with a BitstreamCase parameter.
class StripsBitstreamUserData : public WithFfmpeg,
                                public testing::WithParamInterface<BitstreamCase> {};

// The side data ffprobe shows, but the unregistered user data the copy must lose.
std::vector<std::string> without_user_data(std::vector<std::string> lines)
{
    // Lines are edited in place on the by-value copy, so the caller's vector is not changed.
    for (auto& line : lines) {
        // find matches this text literally, brackets included; the loop repeats until no entry is
        // left, so a line with several gets them all removed.
        for (std::size_t at;
             (at = line.find(
                  R"( {"side_data_type":"H.26[45] User Data Unregistered SEI message"})")) !=
             std::string::npos;) {
            // Erases from the leading space through the first closing brace after it, e.g. `[A
            // {"side_data_type":"H.26[45] User Data Unregistered SEI message"}]` becomes `[A]`.
            line.erase(at, line.find('}', at) + 1 - at);
        }
    }
    return lines;
}

TEST_P(StripsBitstreamUserData, PicturesAndHdrStayTheUserDataGoes)
{
    auto const& c = GetParam();
    // Real tools run here, after SetUp's skip.
    auto const data = c.make(c.ext);
    auto const original = std::string(data.begin(), data.end());
    // The fixture must contain the marker exactly when the case says so; otherwise its absence
    // from the copy would prove nothing.
    ASSERT_EQ(original.find(fixtures::SEI_MARKER) != std::string::npos, c.marker);

    auto const result = strip_video(data, c.ext, limits_);
    EXPECT_EQ(result.report.removed, c.removed);
    auto const copy = std::string(result.data.begin(), result.data.end());
    // Checks the marker and the x264/x265 settings text, including the "options:" part, are gone
    // from every byte of the copy.
    for (auto const* left : {fixtures::SEI_MARKER, "x264 - core", "x265 (build", "options:"}) {
        EXPECT_EQ(copy.find(left), std::string::npos) << left;
    }
    auto const frames = fixtures::frame_hashes(data, c.ext);
    // Each fixture has five frames; a shorter list would mean decoding failed.
    EXPECT_THAT(frames, testing::SizeIs(5));
    // Identical decoded frame hashes show the edit dropped only SEI data and left the pictures
    // untouched.
    EXPECT_EQ(fixtures::frame_hashes(result.data, c.ext), frames);
    auto const side_data = fixtures::video_side_data(data, c.ext);
    // Side data must equal the original minus the user data, so HDR and display-matrix entries
    // must survive unchanged.
    EXPECT_EQ(fixtures::video_side_data(result.data, c.ext), without_user_data(side_data));
    auto const before = fixtures::probe(data, c.ext);
    auto const after = fixtures::probe(result.data, c.ext);
    EXPECT_THAT(leftover_tags(after), IsEmpty());
    // Same stream count first, so the per-index comparison below lines up stream for stream.
    ASSERT_EQ(after["streams"].size(), before["streams"].size());
    for (std::size_t i = 0; i < before["streams"].size(); ++i) {
        // Codec, tag, profile, pixel format, colour signalling and frame rate must be unchanged by
        // the rewrite.
        for (auto const* key : {"codec_name", "codec_tag_string", "profile", "pix_fmt",
                                "color_transfer", "color_primaries", "avg_frame_rate"}) {
            EXPECT_EQ(after["streams"][i].value(key, ""), before["streams"][i].value(key, ""))
                << key;
        }
    }
    // The second pass must find neither tags nor user data.
    EXPECT_TRUE(strip_video(result.data, c.ext, limits_).report.already_clean);
}

// Substrings of ffprobe's side-data names that must still appear on the first frame after
// cleaning.
std::vector<std::string> const HDR_KINDS{"Mastering display metadata",
                                         "Content light level metadata"};

TEST_F(WithFfmpeg, HdrSignallingSurvivesTheUserDataEdit)
{
    // Each const char* initialiser becomes a std::string for the comparisons and stream messages.
    for (std::string const ext : {"mp4", "mkv"}) {
        auto const result = strip_video(fixtures::hevc_hdr(ext), ext, limits_);
        // Asks for side data with an extra argument of 1; the assertion below expects two entries,
        // the stream's and then the first frame's.
        auto const first = fixtures::video_side_data(result.data, ext, 1);
        ASSERT_EQ(first.size(), 2u) << ext;  // the stream's, then the first frame's
        for (auto const& kind : HDR_KINDS) {
            EXPECT_THAT(first[1], testing::HasSubstr(kind)) << ext;
        }
        // The frame's entry must keep the HDR metadata yet have lost the user data.
        EXPECT_THAT(first[1], testing::Not(testing::HasSubstr("User Data"))) << ext;
    }
}

// A copy of these streams that does not finish leaves nothing and says why.
TEST_F(WithFfmpeg, InProcessCopyStopsAtItsLimit)
{
    // Built in Matroska so the user-data edit is part of the copy.
    auto const data = fixtures::h264_user_data("mkv");
    EXPECT_THAT(
        [&] {
            // A zero copy limit means the copy cannot finish in time, and the call must fail with
            // the too-long sentence rather than return partial output.
            strip_video(data, "mkv", VideoLimits{PROBE_TIMEOUT, 0ms});
        },
        ThrowsMessage<ProcessingError>(StrEq(TOO_LONG)));
}

// Looking inside names the bitstream's user data as cleaning does, writing nothing.
TEST_F(WithFfmpeg, InspectingFindsTheBitstreamUserData)
{
    // The HEVC fixture carries both a settings string and other user data in its bitstream.
    auto const data = fixtures::hevc_user_data("mp4");
    auto const dir = fixtures::temp_dir();
    auto const path = dir.path() / "clip.mp4";
    fixtures::write_file(path, data);
    // The file is opened read-only and passed as a descriptor, the same way a picked file reaches
    // the library.
    support::Fd const in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    // The first argument is only the display name; the content is read through the descriptor.
    auto const report = inspect_metadata("clip.mp4", Input{in.get()});
    // Superset, because the report also holds container tags besides the bitstream labels.
    EXPECT_THAT(report.removed,
                testing::IsSupersetOf({"encoder settings", "user data in the video stream"}));
    // found pairs each label with the value read; the settings entry must carry the encoder's own
    // text.
    auto const settings = std::find_if(report.found.begin(), report.found.end(),
                                       [](auto const& f) { return f.label == "encoder settings"; });
    ASSERT_NE(settings, report.found.end());
    EXPECT_THAT(settings->value, testing::StartsWith("x265 (build"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Clips, StripsBitstreamUserData, testing::Values(
    BitstreamCase{"H264Mp4", fixtures::h264_user_data, "mp4",
                  {"encoder", "encoder settings", "user data in the video stream"}},
    BitstreamCase{"H264Mkv", fixtures::h264_user_data, "mkv",
                  {"ENCODER", "encoder settings", "user data in the video stream"}},
    BitstreamCase{"HevcMp4", fixtures::hevc_user_data, "mp4",
                  {"encoder", "encoder settings", "user data in the video stream"}},
    BitstreamCase{"HevcMkv", fixtures::hevc_user_data, "mkv",
                  {"ENCODER", "encoder settings", "user data in the video stream"}},
    BitstreamCase{"HevcHdrMp4", fixtures::hevc_hdr, "mp4", {"encoder", "encoder settings"}, false},
    BitstreamCase{"HevcHdrMkv", fixtures::hevc_hdr, "mkv", {"ENCODER", "encoder settings"}, false}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// Matroska named .mp4 comes out as MP4, its SubRip track converted to MP4's text format by
// the command line, and its packets still lose their user data.
TEST_F(WithFfmpeg, UserDataGoesWhenASubtitleIsConverted)
{
    // Matroska with H.264 user data and a SubRip track, but cleaned under the mp4 extension.
    auto const data = fixtures::h264_user_data_with_subrip();
    auto const result = strip_video(data, "mp4", limits_);
    auto const copy = std::string(result.data.begin(), result.data.end());
    for (auto const* left : {fixtures::SEI_MARKER, "x264 - core"}) {
        EXPECT_EQ(copy.find(left), std::string::npos) << left;
    }
    EXPECT_THAT(result.report.removed,
                testing::IsSupersetOf({"encoder settings", "user data in the video stream"}));
    // Each side is hashed under its own container; equal hashes show the conversion kept every
    // picture.
    EXPECT_EQ(fixtures::frame_hashes(result.data, "mp4"), fixtures::frame_hashes(data, "mkv"));
    // The single subtitle track now uses MP4's text codec.
    EXPECT_THAT(fixtures::subtitle_signature(result.data, "mp4"),
                ElementsAre(testing::StartsWith("mov_text:")));
    // The subtitle's words survive the conversion.
    EXPECT_NE(copy.find("Hello there"), std::string::npos);
    // Running the MP4 output again must find nothing, including no user data.
    EXPECT_TRUE(strip_video(result.data, "mp4", limits_).report.already_clean);
}

// A clean from a file, straight into another: nothing else is written anywhere.
TEST_F(WithFfmpeg, CleansFromTheFileIntoTheOutput)
{
    // Scratch folder holding only the source, so any stray file written next to it is caught.
    auto const dir = fixtures::temp_dir();
    auto const source = dir.path() / "clip.mov";
    fixtures::write_file(source, fixtures::phone_mov());
    // O_CLOEXEC keeps this descriptor out of any tool the library starts, except where it is
    // passed on deliberately.
    support::Fd const in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    // Output goes to an in-memory file, so nothing of the output is written to a named file
    // either.
    auto const out = _memory_file();
    // Snapshot of /dev/shm, compared after the call to catch scratch files left there.
    auto const shm_before = entries("/dev/shm");
    // The descriptor form writes into out and returns only the report.
    auto const report = strip_video(Input{in.get()}, "mov", out.get(), limits_);
    EXPECT_EQ(report.removed,
              (std::vector<std::string>{"GPS location", "creation time", "make", "model"}));
    // Reads the whole of the memory file back from its descriptor.
    auto const clean = _read_back(out.get());
    EXPECT_EQ(fixtures::media_signature(clean, "mov"),
              fixtures::media_signature(fixtures::phone_mov(), "mov"));
    // The source folder must still hold only the source file.
    EXPECT_THAT(entries(dir.path()), ElementsAre("clip.mov"));
    EXPECT_EQ(entries("/dev/shm"), shm_before);
}

// Three cleans run at once; each must get its own copy, so shared scratch names would mix the
// outputs.
TEST_F(WithFfmpeg, OverlappingCallsKeepTheirOwnFiles)
{
    std::vector<fixtures::Bytes> const inputs{fixtures::phone_mov(), fixtures::encoder_only_mp4(),
                                              fixtures::tagged_mp4()};
    // Pre-sized so each thread writes only its own slot and no reallocation races.
    std::vector<StripResult> results(inputs.size());
    {
        // std::jthread joins when destroyed, so leaving this block waits for all workers before
        // results is read.
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Every input goes in as "mp4", the MOV one included.
            workers.emplace_back([&, i] { results[i] = strip_video(inputs[i], "mp4", limits_); });
        }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Each output must match its own input, showing no thread received another's file.
        EXPECT_EQ(fixtures::media_signature(results[i].data, "mp4"),
                  fixtures::media_signature(inputs[i], "mp4"));
    }
    // Only the first clip carries a location, so its report must start with it.
    EXPECT_EQ(results[0].report.removed[0], "GPS location");
}

// A file that must be refused, and the extension it arrives under.
struct BadFileCase {
    std::string_view label;
    std::function<fixtures::Bytes()> make;
    std::string ext;
};
// Combines the skipping fixture with a BadFileCase parameter.
class RefusesBadFiles : public WithFfmpeg, public testing::WithParamInterface<BadFileCase> {};

TEST_P(RefusesBadFiles, WithTheUnsupportedSentenceAndNoScratchLeft)
{
    // Bytes are built inside the test, after the skip.
    auto const data = GetParam().make();
    EXPECT_THAT([&] { strip_video(data, GetParam().ext, limits_); },
                ThrowsMessage<ProcessingError>(StrEq(UNSUPPORTED)));
}

// Copies every char of the string, so literals with the s suffix keep their embedded NUL bytes.
fixtures::Bytes text(std::string const& s) { return {s.begin(), s.end()}; }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, RefusesBadFiles, testing::Values(
    BadFileCase{"PcmMatroskaDoesNotFitMp4", fixtures::pcm_mkv, ""},
    BadFileCase{"SubtitlesOnly", fixtures::subtitle_only_mkv, "mkv"},
    BadFileCase{"HeaderWithoutPackets", fixtures::truncated_avi, "avi"},
    BadFileCase{"Empty", [] { return fixtures::Bytes{}; }, "mov"},
    BadFileCase{"NotAVideo", [] { return text("just some text, not a movie at all"); }, "mp4"},
    BadFileCase{"CutOffMp4", [] {
        // Keeps the first third, cutting the file inside its media or index.
        auto data = fixtures::tagged_mp4();
        data.resize(data.size() / 3);
        return data;
    }, "mp4"},
    BadFileCase{"CutOffHevcMkv", [] {
        // A Matroska file cut in half mid-cluster.
        auto data = fixtures::hevc_user_data("mkv");
        data.resize(data.size() / 2);
        return data;
    }, "mkv"},
    // An hvcC whose arrays run past its end may hide user data the copy cannot see.
    BadFileCase{"HevcRecordRunningPastItsEnd", [] {
        // Starts from a valid HEVC MP4 with user data, so only the corrupted record can cause the
        // refusal.
        auto data = fixtures::hevc_user_data("mp4");
        // Locates the record by its type name in the raw bytes; the next line's offset is counted
        // from there.
        auto const at = std::string(data.begin(), data.end()).find("hvcC");
        data.at(at + 4 + 22) = 0xff;  // numOfArrays
        return data;
    }, "mp4"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// A playlist saved as .avi would make ffmpeg copy the file it names into the "clean" video.
class RefusesPlaylists : public WithFfmpeg, public testing::WithParamInterface<std::string> {};

TEST_P(RefusesPlaylists, WithoutOpeningTheFileItNames)
{
    // A real file outside what the tools are allowed to read, which the playlist will try to name.
    auto const secret_dir = fixtures::temp_dir();
    auto const secret = secret_dir.path() / "secret.mkv";
    fixtures::write_file(secret, fixtures::rich_mkv());
    auto playlist = GetParam();
    // Replaces the six-letter SECRET placeholder with the file's absolute path.
    playlist.replace(playlist.find("SECRET"), 6, secret.string());
    // Non-blocking, so reading with no queued events returns -1 at once instead of waiting.
    int const watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Any open or read of the named file by any process queues an event here.
    ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

    // As the page would send it, and as picked from disk.
    EXPECT_THAT([&] { strip_video(text(playlist), "avi", limits_); },
                ThrowsMessage<ProcessingError>(StrEq(UNSUPPORTED)));
    // The playlist saved under a video name, as a file picked from disk would be.
    auto const disguised = secret_dir.path() / "holiday.avi";
    fixtures::write_file(disguised, text(playlist));
    // Read-only descriptor, passed in like a picked file.
    support::Fd const in{::open(disguised.c_str(), O_RDONLY | O_CLOEXEC)};
    // Descriptor form of the call; its output must stay unused since the call must fail.
    auto const out = _memory_file();
    EXPECT_THAT([&] { strip_video(Input{in.get()}, "avi", out.get(), limits_); },
                ThrowsMessage<ProcessingError>(StrEq(UNSUPPORTED)));
    // Aligned for inotify_event; only whether a read returns data matters here.
    alignas(inotify_event) char events[4096];
    // -1 means no event was queued, so neither tool opened or read the named file.
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a tool opened the named file";
    ::close(watch);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, RefusesPlaylists, testing::Values(
    "ffconcat version 1.0\nfile 'SECRET'\n",
    "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nSECRET\n#EXT-X-ENDLIST\n",
    "#EXTM3U\n#EXTINF:1,\nfile:SECRET\n"));
// clang-format on

// ---------------------------------------------------------------------------------------
// Missing, failing and slow tools, through stand-ins on PATH.

class StandInTools : public testing::Test {
  protected:
    // A PATH holding only `tools`: real ones linked by name, stand-ins written as scripts.
    void put(std::string const& name, std::string const& script)
    {
        // Writes the script into the scratch bin under the tool's name, so PATH lookup finds it
        // once use_path is active.
        fixtures::write_script(bin_.path() / name, script);
    }
    void link_real(std::string const& name)
    {
        // Links the real program only if it is found; otherwise the tool is simply missing from
        // the new PATH.
        if (auto const real = support::find_program(name); !real.empty()) {
            std::filesystem::create_symlink(real, bin_.path() / name);
        }
    }
    fixtures::Bytes sample()
    {
        if (!fixtures::have_ffmpeg()) {
            return text("\0\0\0\x18"
                        "ftypisom not really a movie"s);
        }
        return fixtures::encoder_only_mp4();  // made before PATH changes
    }
    // From here PATH holds only bin_; resetting path_ destroys the ScopedEnv again, and tests do
    // so before using real tools.
    void use_path() { path_.emplace("PATH", bin_.path().string()); }

    // Scratch folder on PATH holding the links and scripts.
    support::ScratchDir bin_ = fixtures::temp_dir();
    support::ScratchDir logs_ = fixtures::temp_dir();
    VideoLimits limits_{300ms, 300ms};
    // Empty until use_path.
    std::optional<fixtures::ScopedEnv> path_;
};

// ffprobe is available but ffmpeg is not, which must be reported as unavailable rather than
// attempted.
TEST_F(StandInTools, WithoutFfmpegNothingIsAttempted)
{
    // Made before PATH changes, while the real tools can still be found.
    auto const data = sample();
    link_real("ffprobe");
    use_path();
    EXPECT_THAT([&] { strip_video(data, "mp4", limits_); },
                ThrowsMessage<ProcessingError>(StrEq(UNAVAILABLE)));
}

struct ProbeFailureCase {
    std::string_view label;
    std::string ffprobe;  // script body; empty: no ffprobe at all
};
class WithoutAUsableProbe : public StandInTools,
                            public testing::WithParamInterface<ProbeFailureCase> {};

// A probe that is missing, hangs, prints no JSON or dies mid-output must not stop the clean; the
// report then says nothing was found.
TEST_P(WithoutAUsableProbe, CleaningGoesOnWithNoMetadataFound)
{
    if (!fixtures::have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto const data = sample();
    limits_.copy = VIDEO_TIMEOUT;  // the real copy; only the probe is cut short
    // Only the real ffmpeg is linked; ffprobe is absent unless a script is put below.
    link_real("ffmpeg");
    // An empty script body leaves ffprobe off PATH altogether.
    if (!GetParam().ffprobe.empty()) {
        put("ffprobe", GetParam().ffprobe);
    }
    use_path();
    // The probe's failure falls back to mapping streams by kind, so the copy still succeeds.
    auto const result = strip_video(data, "mp4", limits_);
    // Restores the environment before media_signature, which needs the real tools.
    path_.reset();
    // With nothing probed, the report holds only this placeholder label.
    EXPECT_THAT(result.report.removed, ElementsAre("(no metadata found)"));
    EXPECT_EQ(fixtures::media_signature(result.data, "mp4"),
              fixtures::media_signature(data, "mp4"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Probes, WithoutAUsableProbe, testing::Values(
    ProbeFailureCase{"Missing", ""},
    ProbeFailureCase{"Hangs", "exec /bin/sleep 30"},
    ProbeFailureCase{"PrintsNoJson", "echo 'Illegal instruction'; exit 132"},
    ProbeFailureCase{"CrashesMidway",
                     "printf '{\"format\": {\"tags\": {\"title\"'; kill -SEGV $$"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

struct CopyFailureCase {
    // Suite-unique test name.
    std::string_view label;
    std::string ffmpeg;
    // Sentence the call must fail with.
    std::string message;
};
class FailingCopy : public StandInTools, public testing::WithParamInterface<CopyFailureCase> {};

TEST_P(FailingCopy, FailsWithItsSentenceAndLeavesNoScratch)
{
    // No real tool is needed: both ffmpeg and ffprobe are scripts.
    put("ffmpeg", GetParam().ffmpeg);
    // A probe reporting one video stream lets the call pass the media check and reach the copy.
    put("ffprobe", "echo '{\"streams\":[{\"codec_type\":\"video\"}]}'");
    use_path();
    // clang-format off
    EXPECT_THAT([&] { strip_video(text("\0\0\0\x18" "ftypisom"s), "mp4", limits_); },
                ThrowsMessage<ProcessingError>(StrEq(GetParam().message)));
    // clang-format on
}

// The last argument is the output file.
constexpr char const* WRITE_OUTPUT = "for out; do :; done; echo partial > \"${out#file:}\"; ";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Tools, FailingCopy, testing::Values(
    CopyFailureCase{"Hangs", "exec /bin/sleep 30", TOO_LONG},
    CopyFailureCase{"HangsAfterWritingOutput", std::string{WRITE_OUTPUT} + "exec /bin/sleep 30",
                    TOO_LONG},
    CopyFailureCase{"ExitsWithAnError", std::string{WRITE_OUTPUT} + "exit 1", UNSUPPORTED},
    CopyFailureCase{"DiesFromASignal", std::string{WRITE_OUTPUT} + "kill -KILL $$", UNSUPPORTED},
    CopyFailureCase{"WritesNoOutput", "exit 0", UNSUPPORTED},
    CopyFailureCase{"WritesAnEmptyOutput", "for out; do :; done; : > \"${out#file:}\"; exit 0",
                    UNSUPPORTED}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST_F(StandInTools, ProbeFindingNoMediaStopsBeforeTheCopy)
{
    // The probe sees only a subtitle stream, so there is no media to copy.
    put("ffprobe", "echo '{\"streams\":[{\"codec_type\":\"subtitle\"}],\"format\":{}}'");
    // If the copy were started, this marker file would be created.
    put("ffmpeg", "/usr/bin/touch " + (logs_.path() / "ran").string() + "; exit 0");
    use_path();
    // Refused with the unsupported sentence before any copy is attempted.
    EXPECT_THAT([&] { strip_video(text("\x1A\x45\xDF\xA3"), "mkv", limits_); },
                ThrowsMessage<ProcessingError>(StrEq(UNSUPPORTED)));
    // The marker's absence proves ffmpeg was never started.
    EXPECT_FALSE(std::filesystem::exists(logs_.path() / "ran"));
}

// A copy that takes a while reports how far it is from ffmpeg's own count, once it has run
// for a second, and each percentage once.
TEST_F(StandInTools, ALongCopyReportsItsProgressAfterASecond)
{
    // A 20 second duration, so each block's time converts to a percentage of 20 s.
    put("ffprobe", "echo '{\"streams\":[{\"codec_type\":\"video\"}],"
                   "\"format\":{\"duration\":\"20.000000\"}}'");
    // Writes one progress block with the time in microseconds and the given state.
    auto const block = [](int seconds, char const* state) {
        return "printf 'frame=1\\nout_time_us=" + std::to_string(seconds * 1000000) +
               "\\nprogress=" + state + "\\n'; ";
    };
    // clang-format off
    put("ffmpeg", std::string{WRITE_OUTPUT} + block(2, "continue") +
                      block(4, "continue") + "sleep 1.2; " + block(8, "continue") +
                      block(8, "continue") + "sleep 0.3; " + block(15, "continue") +
                      "sleep 0.3; " + block(20, "end") + "exit 0");
    // clang-format on
    use_path();
    // Room for the 1.8 s of sleeps; the 300 ms default would abort the copy.
    limits_.copy = 10s;
    std::vector<int> told;
    auto const out = _memory_file();
    auto const in = fixtures::memory_file(text("\0\0\0\x18"
                                               "ftypisom"s));
    // Trace: 2 s and 4 s (10 and 20) come before a second has passed and are not reported; after
    // the 1.2 s sleep 8 s gives 40, the repeated 8 s is not reported twice, 15 s gives 75 and the
    // end gives 100.
    strip_video(Input{in.get()}, "mp4", out.get(), limits_, [&](int p) { told.push_back(p); });
    EXPECT_THAT(told, ElementsAre(40, 75, 100));
}

// Splits a file on '\n'; text after the last newline is dropped, which suits the
// newline-terminated logs written here.
std::vector<std::string> lines(std::filesystem::path const& file)
{
    auto const data = fixtures::read_all(file);
    std::vector<std::string> out;
    std::string line;
    for (auto const c : data) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    return out;
}

TEST_F(StandInTools, ToolsGetTheFileTheirArgumentsAndNothingElse)
{
    auto const logs = logs_.path().string();
    // Each stand-in records its arguments, environment, working folder and input.
    auto const record = [&](std::string const& tool) {
        // clang-format off
        return "for a; do printf '%s\\n' \"$a\"; done > " + logs + "/" + tool + ".args\n"
               "/usr/bin/env > " + logs + "/" + tool + ".env\n"
               "/bin/cp /dev/fd/3 " + logs + "/" + tool + ".input\n"
               "echo report > report.log || /bin/ls -la /proc/self/cwd > " + logs + "/" + tool + ".cwd 2>&1\n";
        // clang-format on
    };
    // The probe exits 0 but prints no JSON, so the call goes on with nothing found.
    put("ffprobe", record("ffprobe"));
    // The copy always fails, making the call throw after both tools have run.
    put("ffmpeg", record("ffmpeg") + "exit 1");
    use_path();
    // Four programs per stand-in: on a busy machine they outlast the short limits.
    limits_ = {10s, 10s};
    // FFREPORT asks ffmpeg to write a report file; the checks below expect it to be removed from
    // the tools' environment.
    fixtures::ScopedEnv const report{"FFREPORT", "file=report.log"};
    // Another AV_LOG variable that must not reach the tools.
    fixtures::ScopedEnv const level{"AV_LOG_FORCE_COLOR", "1"};
    // clang-format off
    fixtures::Bytes const data = text("\0\0\0\x18" "ftypqt  pretend movie"s);
    // clang-format on
    EXPECT_THAT([&] { strip_video(data, "mov", limits_); },
                ThrowsMessage<ProcessingError>(StrEq(UNSUPPORTED)));
    // Restores PATH before the checks.
    path_.reset();

    // FFmpeg admits a demuxer when any of its names is listed: these are its "mov,mp4,m4a,3gp,
    // 3g2,mj2", "matroska,webm" and "avi" demuxers, and nothing else.
    std::string const demuxers = "mp4,mov,m4a,3gp,matroska,webm,avi,asf,mp3,flac,ogg,wav,aiff";
    // clang-format off
    EXPECT_THAT(lines(logs_.path() / "ffmpeg.args"), ElementsAreArray(std::vector<std::string>{
        "-nostdin", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y",
        "-abort_on", "empty_output",
        "-format_whitelist", demuxers, "-protocol_whitelist", "file", "-dn",
        "-i", "file:/dev/fd/3", "-map_metadata", "-1", "-map_chapters", "-1", "-bitexact",
        "-c", "copy",
        // a probe that says nothing maps by kind, as before subtitles were kept
        "-sn", "-map", "0:V?", "-map", "0:a?",
        "-f", "mov", "file:/dev/fd/4"}));
    // The probe's arguments: quiet, the same whitelists, JSON of format, streams and chapters, and
    // the input through descriptor 3.
    EXPECT_THAT(lines(logs_.path() / "ffprobe.args"), ElementsAreArray(std::vector<std::string>{
        "-v", "quiet", "-format_whitelist", demuxers, "-protocol_whitelist", "file",
        "-print_format", "json", "-show_format", "-show_streams", "-show_chapters",
        "file:/dev/fd/3"}));
    // clang-format on
    for (std::string const tool : {"ffprobe", "ffmpeg"}) {
        // Labels any failure below with the tool it belongs to.
        SCOPED_TRACE(tool);
        // Both tools read the exact input bytes through descriptor 3, not through a file with a
        // name.
        EXPECT_EQ(fixtures::read_all(logs_.path() / (tool + ".input")), data);
        auto const env = lines(logs_.path() / (tool + ".env"));
        // The tools run in the C locale.
        EXPECT_THAT(env, testing::Contains("LC_ALL=C"));
        // Report and log variables are removed from what the tools see.
        EXPECT_THAT(env, testing::Each(testing::Not(testing::StartsWith("FFREPORT"))));
        EXPECT_THAT(env, testing::Each(testing::Not(testing::StartsWith("AV_LOG"))));
        // The working folder takes no files: it has no name left.
        EXPECT_TRUE(std::filesystem::exists(logs_.path() / (tool + ".cwd")));
    }
    // The test's own working folder must not have gained a report file.
    EXPECT_FALSE(std::filesystem::exists("report.log"));
}

// With the real tools, FFREPORT set in our environment leaves no log anywhere.
TEST_F(WithFfmpeg, ReportRequestsInTheEnvironmentLeaveNoLog)
{
    // A temporary folder that should stay empty if no report log is written.
    auto const dir = fixtures::temp_dir();
    auto const log = dir.path() / "report.log";
    // Points FFREPORT at a file in that folder, set for this process during the real clean.
    fixtures::ScopedEnv const report{"FFREPORT", "file=" + log.string()};
    strip_video(fixtures::phone_mov(), "mov", limits_);
    // The folder must still be empty after the clean.
    EXPECT_THAT(entries(dir.path()), IsEmpty());
    // No report either in the current folder, where a relative name would land.
    EXPECT_FALSE(std::filesystem::exists("report.log"));
}

TEST(ShmDir, IsAWritableDirectoryOffDiskWhereThereIsOne)
{
    // The folder the library uses for scratch space.
    auto const dir = _shm_dir();
    // Whatever is chosen must exist and be a directory.
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // The process must be able to create and open entries in it.
    EXPECT_EQ(::access(dir.c_str(), W_OK | X_OK), 0);
    // Where /dev/shm is usable, it must be the one chosen.
    if (::access("/dev/shm", W_OK | X_OK) == 0) {
        EXPECT_EQ(dir, "/dev/shm");
    }
}

}  // namespace
}  // namespace korvello::metadata
