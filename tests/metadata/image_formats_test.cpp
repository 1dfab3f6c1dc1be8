// TIFF, WebP, GIF and BMP headers that announce more pixels than the guard allows.
#include "fixtures/image_formats.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace korvello;
using namespace korvello::fixtures;
using metadata::ProcessingError;
using testing::StrEq;
using testing::ThrowsMessage;

// One oversized header: label names the generated test, and make builds the bytes.
struct BadCase {
    std::string label;
    std::function<Bytes()> make;
};

// Headers announcing 12,000 x 11,000 pixels, with hardly any data behind them.
Bytes huge_tiff()
{
    // Besides the 12,000 x 11,000 size, the last entry's 132,000,000 equals 12,000 x 11,000, one
    // byte for each pixel. That is far more than the file holds, so only the announced size can
    // decide.
    return handmade_tiff({{256, 4, 12000},
                          {257, 4, 11000},
                          {258, 3, 8},
                          {259, 3, 1},
                          {262, 3, 1},
                          {273, 4, 200},
                          {277, 3, 1},
                          {278, 4, 11000},
                          {279, 4, 132000000}});
}

// The logical screen is 12,000 x 11,000 and the frame 1 x 1; when frame_beyond_screen is set,
// these are swapped. Each variant alone must trip the guard. u16 writes values low byte first, as
// GIF stores them.
Bytes huge_gif(bool frame_beyond_screen)
{
    Bytes b{'G', 'I', 'F', '8', '9', 'a'};
    auto u16 = [&](unsigned v) { b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF); };
    frame_beyond_screen ? (u16(1), u16(1)) : (u16(12000), u16(11000));
    // The screen's flags byte announces a global table, followed by the background and aspect
    // bytes and then two colour entries.
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    b.push_back(0x2C);
    u16(0), u16(0);
    frame_beyond_screen ? (u16(12000), u16(11000)) : (u16(1), u16(1));
    // A flags byte with no local table, code size 2, one 2-byte data sub-block, its terminator,
    // and the 0x3B trailer.
    b.insert(b.end(), {0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return b;
}

Bytes huge_webp()
{
    // a lossless header for 16,384 x 16,384 pixels
    Bytes b{'R', 'I', 'F', 'F',  26,   0,    0,    0,    'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 14,
            0,   0,   0,   0x2F, 0xFF, 0xFF, 0xFF, 0x0F, 0,   0,   0,   0,   0,   0,   0,   0,   0};
    return b;
}

Bytes huge_bmp()
{
    auto b = bmp_file(bmp_recipe(Mode::RGB, 24));
    // Keeps the first 54 bytes, the 14-byte file header and 40-byte info header, so no pixel data
    // follows the enlarged size.
    b.resize(54);
    b[18] = 0xE0, b[19] = 0x2E;  // 12000
    b[22] = 0xF8, b[23] = 0x2A;  // 11000
    return b;
}

class HugeImage : public testing::TestWithParam<BadCase> {};

// These files hold almost no pixel data. Getting the size message rather than the unreadable one
// shows that the announced dimensions alone decided the outcome.
TEST_P(HugeImage, IsRefusedFromItsHeader)
{
    auto const data = GetParam().make();
    EXPECT_THAT([&] { metadata::strip_image(data); },
                ThrowsMessage<ProcessingError>(StrEq("Image is too large to process safely.")));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Formats, HugeImage,
                         testing::Values(BadCase{"Tiff", huge_tiff},
                                         BadCase{"GifScreen", [] { return huge_gif(false); }},
                                         BadCase{"GifFrameBeyondScreen",
                                                 [] { return huge_gif(true); }},
                                         BadCase{"Webp", huge_webp}, BadCase{"Bmp", huge_bmp}),
                         [](auto const& test) { return test.param.label; });
// clang-format on

}  // namespace
