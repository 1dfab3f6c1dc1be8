// JPEG and PNG headers that announce more pixels than the guard allows, and the guard itself.
#include "metadata/image.h"

#include "fixtures/images.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace korvello::metadata {
namespace {

using codec::Mode;
using testing::StrEq;
using testing::ThrowsMessage;

constexpr char const* TOO_LARGE = "Image is too large to process safely.";

// Both headers announce 12,000 x 11,000 pixels and carry only a few bytes of pixel data: a
// decoder that read on before checking would fail with the unreadable sentence instead.
Bytes huge_jpeg()
{
    auto jpeg = fixtures::jpeg_image(Mode::RGB, 16, 16, fixtures::solid_rgb(16, 16, {1, 2, 3}));
    Bytes const sof_marker{0xFF, 0xC0};
    auto const sof = std::search(jpeg.begin(), jpeg.end(), sof_marker.begin(), sof_marker.end());
    auto const at = static_cast<std::size_t>(sof - jpeg.begin()) + 5;
    jpeg.at(at) = 11000 >> 8, jpeg.at(at + 1) = 11000 & 0xFF;
    jpeg.at(at + 2) = 12000 >> 8, jpeg.at(at + 3) = 12000 & 0xFF;
    return jpeg;
}

Bytes huge_png()
{
    return fixtures::png_file({fixtures::ihdr(12000, 11000, 8, 2), fixtures::idat(Bytes(64)),
                               fixtures::png_chunk("IEND", {})});
}

TEST(ImageCleaner, OversizedHeadersAreRefusedBeforeDecoding)
{
    EXPECT_THAT([] { strip_image(huge_jpeg()); }, ThrowsMessage<ProcessingError>(StrEq(TOO_LARGE)));
    EXPECT_THAT([] { strip_image(huge_png()); }, ThrowsMessage<ProcessingError>(StrEq(TOO_LARGE)));
}

TEST(ImageCleaner, PixelGuardAllowsTwiceTheLimit)
{
    EXPECT_NO_THROW(codec::check_pixel_count(10000, 10000));
    EXPECT_NO_THROW(codec::check_pixel_count(128'000'000, 1));
    EXPECT_THROW(codec::check_pixel_count(128'000'001, 1), codec::TooLarge);
    EXPECT_THROW(codec::check_pixel_count(4'000'000'000, 4'000'000'000), codec::TooLarge);
    EXPECT_THROW(codec::check_pixel_count(0, 5), codec::Unreadable);
}

}  // namespace
}  // namespace korvello::metadata
