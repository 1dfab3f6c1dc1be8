// What a file of several pictures keeps: every page of a TIFF and every frame of an
// animation, with their order, rectangles, timing and loop count, and nothing of their
// metadata. An independent reader checks the structure, the engine's decoder the pixels.
#include "fixtures/animations.h"
#include "fixtures/image_formats.h"
#include "fixtures/strip.h"
#include "metadata/codec/codec.h"
#include "metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace korvello::metadata {
namespace {

using namespace fixtures;
using testing::ElementsAre;

// Checks that cleaning a multi-page TIFF or an animated GIF, WebP or APNG keeps every page or
// frame and drops their metadata. Each test builds a file with the fixtures and cleans it. It then
// compares the report labels, searches the output for marker text, reads the structure with the
// fixtures' readers (tiff_directories, animation_facts) and compares pixels through codec::decode.
// A page damaged in its pixels or in its link must fail the whole file with the unreadable-file
// message rather than come back with fewer pages.
bool holds(Bytes const& data, std::string_view text)
{
    return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

TEST(ImageContent, EveryTiffPageKeepsItsPixelsAndLosesItsTags)
{
    auto const source = paged_tiff(3);
    auto const clean = strip_image(source);
    EXPECT_THAT(clean.report.removed, ElementsAre("EXIF (5 tags)", "XMP metadata", "3 pages kept"));
    EXPECT_FALSE(holds(clean.data, ANIMATION_MARKER));
    EXPECT_FALSE(holds(clean.data, "Scanner Suite"));

    // Each directory holds only what its pixels need (254 marks it a page).
    std::vector<unsigned> const structure{254, 256, 257, 258, 259, 262,
                                          273, 277, 278, 279, 284, 317};
    // The output must still hold one IFD per source page; any tag outside `structure` counts as
    // leftover metadata.
    auto const dirs = tiff_directories(clean.data);
    ASSERT_EQ(dirs.size(), 3u);
    for (auto const& tags : dirs) {
        for (unsigned tag : tags) {
            EXPECT_TRUE(std::find(structure.begin(), structure.end(), tag) != structure.end())
                << "tag " << tag;
        }
    }
    auto const before = codec::decode(source);
    auto const after = codec::decode(clean.data);
    // decode keeps the first page in `image` and the rest in `pages`, so three pages give two
    // entries, and `pages[p]` is page p + 2.
    ASSERT_EQ(after.pages.size(), 2u);
    EXPECT_EQ(after.image.pixels, before.image.pixels);
    for (std::size_t p = 0; p < 2; ++p) {
        EXPECT_EQ(after.pages[p].image.width, before.pages[p].image.width);
        EXPECT_EQ(after.pages[p].image.pixels, before.pages[p].image.pixels) << "page " << p + 2;
    }
    EXPECT_EQ(after.pages[0].hints.tiff_compression, 5);  // the second page was LZW
}

TEST(ImageContent, TiffPreviewDirectoryIsLeftBehind)
{
    // A reduced-resolution directory may show what the page no longer does.
    auto const result = strip_image(paged_tiff(3, 6, 4, 1));
    EXPECT_THAT(result.report.removed,
                ElementsAre("EXIF (5 tags)", "XMP metadata", "thumbnail", "2 pages kept"));
    // The reduced-resolution directory is dropped, so three source directories leave two, matching
    // "2 pages kept".
    EXPECT_EQ(tiff_directories(result.data).size(), 2u);
}

// The second of three pages damaged: in its compression, or in the link to the third page.
struct PageDamage {
    std::string_view label;
    bool link;
};
class DamagedPage : public testing::TestWithParam<PageDamage> {};

TEST_P(DamagedPage, FailsTheWholeFileRatherThanLosingAPage)
{
    auto file = paged_tiff(3);
    auto u16 = [&](std::size_t at) {
        // Reads little-endian only, so it assumes the fixture writes an "II" header.
        return unsigned{file.at(at)} | unsigned{file.at(at + 1)} << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | std::uint32_t{u16(at + 2)} << 16; };
    // u32(4) is the first IFD's offset. The IFD is a 2-byte count, 12-byte entries, then a 4-byte
    // next offset. With the first IFD at 8 holding 12 entries, the second IFD's offset is read at
    // 8 + 2 + 144 = 154.
    auto const second = u32(u32(4) + 2 + 12 * u16(u32(4)));
    auto const entries = u16(second);
    if (GetParam().link) {
        // The second IFD's next-IFD field; 0xF0F0F0F0 points past the end of the file.
        auto const next = second + 2 + 12 * entries;
        std::fill_n(file.begin() + next, 4, 0xF0);  // past the end of the file
    } else {
        for (unsigned i = 0; i < entries; ++i) {
            auto const entry = second + 2 + 12 * i;
            if (u16(entry) == 259) {
                // Entry bytes 8 and 9 hold the inline SHORT value, little-endian: 0x3039 is 12345.
                file.at(entry + 8) = 0x39;  // compression 12345, which no codec knows
                file.at(entry + 9) = 0x30;
            }
        }
    }
    // Either damage must throw; silently returning the pages that could be read would lose one.
    EXPECT_THAT([&] { strip_image(file); }, testing::ThrowsMessage<ProcessingError>(
                                                testing::StrEq("Could not read this image file.")));
}

INSTANTIATE_TEST_SUITE_P(ImageContent, DamagedPage,
                         testing::Values(PageDamage{"Pixels", false}, PageDamage{"Link", true}),
                         [](auto const& p) { return std::string{p.param.label}; });

struct AnimationCase {
    std::string_view label;
    std::string format;
    std::string name;
    std::vector<std::string> removed;
};
class Animated : public testing::TestWithParam<AnimationCase> {};

TEST_P(Animated, KeepsEveryFrameItsTimingAndTheLoop)
{
    auto const& c = GetParam();
    auto const spec = three_frames(c.format);
    auto const source = animation_file(spec);
    // The file name decides how the fixtures' strip_metadata treats the input, so each case pairs
    // its format with a matching extension.
    auto const clean = fixtures::strip_metadata(c.name, source);
    EXPECT_EQ(clean.report.removed, c.removed);
    EXPECT_FALSE(holds(clean.data, ANIMATION_MARKER));

    auto const facts = animation_facts(clean.data);
    EXPECT_EQ(facts.width, spec.width);
    EXPECT_EQ(facts.height, spec.height);
    EXPECT_EQ(facts.loops, spec.loops);
    ASSERT_EQ(facts.frames.size(), spec.frames.size());
    auto const decoded = codec::decode(clean.data);
    ASSERT_TRUE(decoded.animation);
    ASSERT_EQ(decoded.animation->frames.size(), spec.frames.size());
    for (std::size_t i = 0; i < spec.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        auto const& want = spec.frames[i];
        auto const& got = facts.frames[i];
        EXPECT_EQ(got.image.width, want.image.width);
        EXPECT_EQ(got.image.height, want.image.height);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.top, want.top);
        EXPECT_EQ(got.delay_ms, want.delay_ms);
        EXPECT_EQ(got.disposal, want.disposal);
        // Blend is compared only for WebP and APNG.
        if (c.format != "GIF") {
            EXPECT_EQ(got.blend, want.blend);
        }
        auto const& image = decoded.animation->frames[i].image;
        if (c.format == "GIF") {  // the indices, and the colours they name
            EXPECT_EQ(image.pixels, want.image.pixels);
            // Only the source palette's length is compared, so the decoded palette must begin with
            // the same colours.
            EXPECT_TRUE(std::equal(want.image.palette.begin(), want.image.palette.end(),
                                   image.palette.begin()));
        } else {
            // WebP and APNG frames are compared after conversion to RGB, so a change in how the
            // decoder lays out channels or alpha is not counted as a difference.
            EXPECT_EQ(codec::to_rgb(image).pixels, codec::to_rgb(want.image).pixels);
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Formats, Animated, testing::Values(
    AnimationCase{"Gif", "GIF", "anim.gif", {"XMP metadata", "comment", "animation kept (3 frames)"}},
    AnimationCase{"Webp", "WEBP", "anim.webp",
                  {"EXIF (4 tags)", "GPS location", "XMP metadata", "animation kept (3 frames)"}},
    AnimationCase{"Apng", "PNG", "anim.png",
                  {"XMP metadata", "text:Comment", "animation kept (3 frames)"}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata
