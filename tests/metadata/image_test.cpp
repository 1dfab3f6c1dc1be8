// JPEG and PNG headers that announce more pixels than the guard allows, and the guard itself.
#include "metadata/image.h"

#include "fixtures/images.h"
#include "fixtures/strip.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace korvello::metadata {
namespace {
using fixtures::strip_image;

using codec::Mode;
using testing::StrEq;
using testing::ThrowsMessage;

constexpr char const* TOO_LARGE = "Image is too large to process safely.";

TEST(ImageCleaner, PixelGuardAllowsUpTo128MillionPixels)
{
    EXPECT_NO_THROW(codec::check_pixel_count(10000, 10000));
    EXPECT_NO_THROW(codec::check_pixel_count(128'000'000, 1));
    EXPECT_THROW(codec::check_pixel_count(128'000'001, 1), codec::TooLarge);
    EXPECT_THROW(codec::check_pixel_count(4'000'000'000, 4'000'000'000), codec::TooLarge);
    EXPECT_THROW(codec::check_pixel_count(0, 5), codec::Unreadable);
}

}  // namespace
}  // namespace korvello::metadata
