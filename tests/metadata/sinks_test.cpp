// The output sinks that C libraries write through, made to fail at every write in turn: the
// file fails as a whole, nothing leaks (sanitizer builds check that), and no failure turns
// into a copy in another format.
#include "metadata/metadata.h"

#include "fixtures/heif.h"
#include "fixtures/image_formats.h"
#include "fixtures/images.h"
#include "fixtures/office.h"
#include "fixtures/strip.h"
#include "support/buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;
using fixtures::StripResult;

using codec::Mode;

constexpr std::string_view TOO_LARGE = "Image is too large to process safely.";
constexpr std::string_view ESCAPES = "std::bad_alloc";  // an unexpected error for the host

struct SinkCase {
    std::string_view label;
    std::string name;
    std::function<Bytes()> input;
    std::string_view failure;  // what a failed write ends in
};
class SinkFailure : public testing::TestWithParam<SinkCase> {};

TEST_P(SinkFailure, FailsTheFileWhicheverWriteFails)
{
    auto const& c = GetParam();
    auto const input = c.input();
    auto const clean = strip_metadata(c.name, input);
    long writes = 0;
    for (;; ++writes) {
        ASSERT_LT(writes, 10'000) << "the sink never stopped failing";
        std::optional<StripResult> result;
        std::string failure;
        {
            support::InjectedWriteFailure const inject{writes};
            try {
                result = strip_metadata(c.name, input);
            } catch (ProcessingError const& e) {
                failure = e.what();
            } catch (std::bad_alloc const&) {
                failure = ESCAPES;
            }
        }
        if (result) {  // fewer writes than `writes`: each one has failed in turn
            EXPECT_EQ(result->data.size(), clean.data.size()) << "writes: " << writes;
            break;
        }
        EXPECT_EQ(failure, c.failure) << "when write " << writes << " fails";
    }
    EXPECT_GT(writes, 0) << "no write went through the sink";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Sinks, SinkFailure, testing::Values(
    SinkCase{"Gif", "x.gif", [] {
        auto const img = fixtures::pattern(Mode::P, 40, 30, 16);
        return fixtures::gif_file({.width = 40, .height = 30, .palette = img.palette,
                                   .frames = {{.image = img}}});
    }, TOO_LARGE},
    SinkCase{"Tiff", "x.tif", [] {
        return fixtures::tiff_file({.image = fixtures::pattern(Mode::RGB, 64, 48)});
    }, TOO_LARGE},
    SinkCase{"CompressedTiff", "x.tif", [] {
        return fixtures::tiff_file({.image = fixtures::pattern(Mode::RGB, 64, 48), .compression = 5});
    }, TOO_LARGE},
    SinkCase{"Png", "x.png", [] {
        return fixtures::png_pattern(2, 8, 64, 48, false).file;
    }, TOO_LARGE},
    // CMYK takes the pixel route through libjpeg's writer; large enough to outgrow its first
    // buffer. (YCbCr copies are written by TurboJPEG into a buffer of its own.)
    SinkCase{"Jpeg", "x.jpg", [] {
        auto const img = fixtures::pattern(Mode::CMYK, 512, 512);
        return fixtures::jpeg_image(Mode::CMYK, img.width, img.height, img.pixels);
    }, TOO_LARGE},
    SinkCase{"Heic", "x.heic", [] { return fixtures::make_heif({}); }, TOO_LARGE}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(WriteAt, AppendsOverwritesAndFillsGapsWithZeros)
{
    Bytes buffer{1, 2, 3};
    std::uint8_t const more[] = {7, 8};
    ASSERT_TRUE(support::write_at(buffer, 3, more, 2));
    ASSERT_TRUE(support::write_at(buffer, 1, more, 2));
    ASSERT_TRUE(support::write_at(buffer, 7, more, 1));
    ASSERT_TRUE(support::write_at(buffer, 8, nullptr, 2));
    EXPECT_EQ(buffer, (Bytes{1, 7, 8, 7, 8, 0, 0, 7, 0, 0}));
}

TEST(WriteAt, LeavesTheBufferAsItWasWhenItCannotGrow)
{
    Bytes buffer{1, 2, 3};
    std::uint8_t const more[] = {7};
    {
        support::InjectedWriteFailure const inject{1};
        EXPECT_TRUE(support::write_at(buffer, 0, more, 1));
        EXPECT_FALSE(support::write_at(buffer, 3, more, 1));
        EXPECT_TRUE(support::write_at(buffer, 1, more, 1)) << "one failure only";
    }
    EXPECT_FALSE(support::write_at(buffer, SIZE_MAX, more, 1)) << "an offset past any buffer";
    EXPECT_EQ(buffer, (Bytes{7, 7, 3}));
}

}  // namespace
}  // namespace korvello::metadata
