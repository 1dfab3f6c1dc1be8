// TIFF, WebP, GIF and BMP through the image cleaner. The output is checked by readers of
// this file (a chunk walk, a tag walk, a block walk, a header read), not by the codecs.
#include "fixtures/image_formats.h"
#include "fixtures/strip.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using namespace korvello;
using namespace korvello::fixtures;
using metadata::ProcessingError;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StrEq;
using testing::ThrowsMessage;

std::string const FLATTENED = "(animated → flattened to first frame)";

// ---- independent readers ----

unsigned le16(Bytes const& b, std::size_t at) { return b.at(at) | b.at(at + 1) << 8; }
std::uint32_t le32(Bytes const& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The top-level chunk ids of a RIFF file, in order.
std::vector<std::string> riff_chunks(Bytes const& b)
{
    std::vector<std::string> ids;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        ids.emplace_back(reinterpret_cast<char const*>(&b[at]), 4);
        at += 8 + le32(b, at + 4) + (le32(b, at + 4) & 1);
    }
    return ids;
}

// The tags of each directory in a TIFF's chain, for either byte order.
std::vector<std::vector<unsigned>> tiff_directories(Bytes const& b)
{
    bool const little = b.at(0) == 'I';
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? b.at(at) | b.at(at + 1) << 8 : b.at(at) << 8 | b.at(at + 1);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    std::vector<std::vector<unsigned>> dirs;
    for (std::uint32_t ifd = u32(4); ifd != 0 && dirs.size() < 10000;) {
        auto& tags = dirs.emplace_back();
        unsigned const n = u16(ifd);
        for (unsigned i = 0; i < n; ++i) {
            tags.push_back(u16(ifd + 2 + 12 * i));
        }
        ifd = u32(ifd + 2 + 12 * n);
    }
    return dirs;
}

// A SHORT or LONG value of the first directory, 0 when the tag is absent.
std::uint32_t tiff_value(Bytes const& b, unsigned tag)
{
    bool const little = b.at(0) == 'I';
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? b.at(at) | b.at(at + 1) << 8 : b.at(at) << 8 | b.at(at + 1);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    std::uint32_t const ifd = u32(4);
    for (unsigned i = 0; i < u16(ifd); ++i) {
        std::size_t const e = ifd + 2 + 12 * i;
        if (u16(e) == tag) {
            return u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);
        }
    }
    return 0;
}

// What a GIF holds beyond its pixels: its images and each extension block by kind.
struct GifBlocks {
    int images = 0;
    std::vector<std::string> extensions;
};

GifBlocks gif_blocks(Bytes const& b)
{
    GifBlocks out;
    std::size_t at = 13;
    if (b.at(10) & 0x80) {
        at += 3u << ((b.at(10) & 7) + 1);
    }
    auto skip_sub_blocks = [&] {
        while (b.at(at) != 0) {
            at += 1 + b.at(at);
        }
        ++at;
    };
    for (;;) {
        unsigned const kind = b.at(at++);
        if (kind == 0x3B) {
            return out;
        }
        if (kind == 0x2C) {
            ++out.images;
            unsigned const flags = b.at(at + 8);
            at += 9;
            if (flags & 0x80) {
                at += 3u << ((flags & 7) + 1);
            }
            ++at;  // LZW code size
            skip_sub_blocks();
        } else if (kind == 0x21) {
            unsigned const label = b.at(at++);
            if (label == 0xF9) {
                out.extensions.emplace_back("control");
            } else if (label == 0xFE) {
                out.extensions.emplace_back("comment");
            } else if (label == 0xFF) {
                out.extensions.push_back(
                    "application " + std::string(reinterpret_cast<char const*>(&b.at(at + 1)), 11));
            } else {
                out.extensions.push_back("extension " + std::to_string(label));
            }
            skip_sub_blocks();
        } else {
            ADD_FAILURE() << "unknown GIF block " << kind;
            return out;
        }
    }
}

struct BmpHeader {
    std::uint32_t header_size, pixels_at, compression;
    std::int32_t height;
    unsigned bits;
};

BmpHeader bmp_header(Bytes const& b)
{
    return {le32(b, 14), le32(b, 10), le32(b, 30), static_cast<std::int32_t>(le32(b, 22)),
            le16(b, 28)};
}

// The structure tags a TIFF needs for its pixels; anything else in a clean copy is a leak.
std::set<unsigned> const TIFF_STRUCTURE{256, 257, 258, 259, 262, 273, 277,
                                        278, 279, 284, 317, 320, 338};

// What each format's own reader still finds in a cleaned file.
std::vector<std::string> leftovers(Bytes const& b)
{
    std::vector<std::string> found;
    if (b.size() > 12 && std::equal(b.begin(), b.begin() + 4, "RIFF")) {
        for (auto const& id : riff_chunks(b)) {
            if (id == "EXIF" || id == "ICCP" || id == "XMP " || id == "ANIM" || id == "ANMF") {
                found.push_back(id);
            }
        }
    } else if (b.size() > 8 && (b[0] == 'I' || b[0] == 'M')) {
        auto const dirs = tiff_directories(b);
        for (unsigned tag : dirs.at(0)) {
            if (!TIFF_STRUCTURE.count(tag)) {
                found.push_back("tag " + std::to_string(tag));
            }
        }
        if (dirs.size() > 1) {
            found.emplace_back("more pages");
        }
    } else if (b.size() > 6 && std::equal(b.begin(), b.begin() + 3, "GIF")) {
        auto const blocks = gif_blocks(b);
        for (auto const& e : blocks.extensions) {
            if (e != "control") {
                found.push_back(e);
            }
        }
        if (blocks.images != 1) {
            found.push_back(std::to_string(blocks.images) + " images");
        }
    } else if (b.size() > 30 && b[0] == 'B' && b[1] == 'M') {
        auto const h = bmp_header(b);
        if (h.header_size == 124 && le32(b, 14 + 56) == 0x4D424544) {
            found.emplace_back("embedded profile");
        }
    } else {
        found.emplace_back("not the source's format");
    }
    return found;
}

// ---- reports ----

struct ReportCase {
    std::string label;
    std::function<Bytes()> make;
    std::vector<std::string> report;
};
class FormatReport : public testing::TestWithParam<ReportCase> {};

TEST_P(FormatReport, ReportsInOrderLeavesNothingAndCleansToNothing)
{
    auto const& c = GetParam();
    auto const source = c.make();
    auto const result = fixtures::strip_image(source);
    EXPECT_EQ(result.report.type, "image");
    EXPECT_EQ(result.report.removed, c.report);
    EXPECT_THAT(leftovers(result.data), IsEmpty());
    EXPECT_THAT(fixtures::strip_image(result.data).report.removed, IsEmpty());
}

Bytes dirty_tiff(unsigned pages)
{
    TiffRecipe s{pattern(Mode::RGB, 9, 5)};
    s.compression = 5;
    s.metadata = true;
    s.pages = pages;
    return tiff_file(s);
}

Image reversed(Image img)
{
    std::reverse(img.pixels.begin(), img.pixels.end());
    return img;
}

Bytes dirty_webp(std::vector<Image> frames, bool lossless)
{
    return webp_file(
        {std::move(frames), lossless, exif_block(5, true), icc_profile(), xmp_packet()});
}

GifSpec gif_of(std::vector<Image> const& frames)
{
    GifSpec s;
    s.width = static_cast<std::uint16_t>(frames.at(0).width);
    s.height = static_cast<std::uint16_t>(frames.at(0).height);
    s.palette = frames.at(0).palette;
    for (auto const& f : frames) {
        s.frames.push_back({f});
    }
    return s;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatReport,
    testing::Values(
        ReportCase{"TiffFirstDirectory",
                   [] { return dirty_tiff(1); },
                   {"EXIF (10 tags)", "GPS location", "ICC color profile", "XMP metadata"}},
        ReportCase{
            "TiffMultiPage",
            [] { return dirty_tiff(3); },
            {"EXIF (10 tags)", "GPS location", "ICC color profile", "XMP metadata", FLATTENED}},
        ReportCase{"TiffBare", [] { return tiff_file({pattern(Mode::L, 4, 4)}); }, {}},
        ReportCase{"WebpLossy",
                   [] { return dirty_webp({pattern(Mode::RGB, 8, 6)}, false); },
                   {"EXIF (5 tags)", "GPS location", "ICC color profile", "XMP metadata"}},
        ReportCase{"WebpLosslessAlpha",
                   [] { return dirty_webp({pattern(Mode::RGBA, 8, 6)}, true); },
                   {"EXIF (5 tags)", "GPS location", "ICC color profile", "XMP metadata"}},
        ReportCase{
            "WebpAnimated",
            [] {
                return dirty_webp({pattern(Mode::RGBA, 8, 6), reversed(pattern(Mode::RGBA, 8, 6))}, true);
            },
            {"EXIF (5 tags)", "GPS location", "ICC color profile", "XMP metadata", FLATTENED}},
        ReportCase{"WebpBare",
                   [] { return webp_file({.frames = {pattern(Mode::RGB, 8, 6)}, .lossless = true}); },
                   {}},
        ReportCase{"GifCommentAfterImage",
                   [] {
                       auto s = gif_of({pattern(Mode::P, 7, 5)});
                       s.comment_after = true;
                       s.xmp = true;
                       return gif_file(s);
                   },
                   {"XMP metadata", "comment"}},
        ReportCase{"GifAnimated",
                   [] {
                       auto s = gif_of({pattern(Mode::P, 7, 5), pattern(Mode::P, 7, 5, 8)});
                       s.comment_before = true;
                       return gif_file(s);
                   },
                   {"comment", FLATTENED}},
        ReportCase{"GifBare", [] { return gif_file(gif_of({pattern(Mode::P, 7, 5)})); }, {}},
        ReportCase{"BmpEmbeddedProfile",
                   [] {
                       return bmp_file({pattern(Mode::RGB, 5, 3), 24, 0, {}, false, true});
                   },
                   {"ICC color profile"}},
        ReportCase{"BmpBare", [] { return bmp_file({pattern(Mode::RGB, 5, 3)}); }, {}}),
    [](auto const& test) { return test.param.label; });
// clang-format on

// ---- pixels ----

// 8-bit samples as a bit field of `mask` stores them and a reader widens them again.
Image through_fields(Image img, std::array<std::uint32_t, 4> const& masks)
{
    std::size_t const bpp = metadata::codec::bytes_per_pixel(img.mode);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        std::uint32_t mask = masks[i % bpp];
        if (!mask) {
            continue;
        }
        while (!(mask & 1)) {
            mask >>= 1;
        }
        unsigned const q = (img.pixels[i] * mask + 127) / 255;
        img.pixels[i] = static_cast<std::uint8_t>((q * 255 + mask / 2) / mask);
    }
    return img;
}

// Grey samples as `bits`-bit TIFF samples hold them.
Image through_bits(Image img, unsigned bits)
{
    unsigned const max = (1u << bits) - 1;
    for (auto& v : img.pixels) {
        v = static_cast<std::uint8_t>((v * max + 127) / 255 * 255 / max);
    }
    return img;
}

struct PixelCase {
    std::string label;
    std::function<Bytes()> make;
    Image expected;
    std::function<void(Bytes const& source, Bytes const& clean)> same_layout;
};
class LosslessPixels : public testing::TestWithParam<PixelCase> {};

void expect_image(Image const& got, Image const& want)
{
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == want.pixels) << "pixels differ";
    if (want.mode == Mode::P) {
        // a reader may widen the palette to the file's table size; the used entries must match
        ASSERT_GE(got.palette.size(), want.palette.size());
        EXPECT_TRUE(std::equal(want.palette.begin(), want.palette.end(), got.palette.begin()));
        EXPECT_EQ(got.palette_alpha, want.palette_alpha);
    }
}

TEST_P(LosslessPixels, KeepTheModeAndEveryPixel)
{
    auto const& c = GetParam();
    auto const source = c.make();
    auto const decoded = metadata::codec::decode(source);
    expect_image(decoded.image, c.expected);
    auto const clean = fixtures::strip_image(source).data;
    auto const again = metadata::codec::decode(clean);
    EXPECT_EQ(again.format, decoded.format);
    expect_image(again.image, c.expected);
    if (c.same_layout) {
        c.same_layout(source, clean);
    }
}

PixelCase tiff_case(std::string label, TiffRecipe recipe, std::optional<Image> expected = {})
{
    Image const want = expected ? *expected : recipe.image;
    return {std::move(label), [recipe] { return tiff_file(recipe); }, want,
            [](Bytes const& s, Bytes const& c) {
                EXPECT_EQ(tiff_value(c, 259), tiff_value(s, 259)) << "compression";
                EXPECT_EQ(tiff_value(c, 317), tiff_value(s, 317)) << "predictor";
            }};
}

TiffRecipe tiff(Mode mode, std::uint16_t compression = 1, unsigned colours = 16)
{
    TiffRecipe s{pattern(mode, 19, 7, colours)};
    s.compression = compression;
    return s;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Tiff, LosslessPixels,
    testing::Values(tiff_case("Bilevel", tiff(Mode::Bilevel, 32773)), tiff_case("BilevelFax4", tiff(Mode::Bilevel, 4)),
                    tiff_case("Grey", tiff(Mode::L)),
                    tiff_case("GreyLzwPredictor",
                              [] {
                                  auto s = tiff(Mode::L, 5);
                                  s.predictor = 2;
                                  return s;
                              }()),
                    tiff_case("GreyMinIsWhite",
                              [] {
                                  auto s = tiff(Mode::L, 8);
                                  s.min_is_white = true;
                                  return s;
                              }()),
                    tiff_case(
                        "Grey4Bit",
                        [] {
                            auto s = tiff(Mode::L);
                            s.bits = 4;
                            return s;
                        }(),
                        through_bits(pattern(Mode::L, 19, 7), 4)),
                    tiff_case("GreyAlpha", tiff(Mode::LA, 8)), tiff_case("Palette", tiff(Mode::P, 5, 200)),
                    tiff_case("Palette4Bit",
                              [] {
                                  auto s = tiff(Mode::P, 32773);
                                  s.bits = 4;
                                  return s;
                              }()),
                    tiff_case("Rgb", tiff(Mode::RGB, 5)),
                    tiff_case("RgbTiled",
                              [] {
                                  auto s = tiff(Mode::RGB, 8);
                                  s.image = pattern(Mode::RGB, 19, 17);
                                  s.tiled = true;
                                  return s;
                              }()),
                    tiff_case("RgbPlanar",
                              [] {
                                  auto s = tiff(Mode::RGB, 5);
                                  s.separate = true;
                                  return s;
                              }()),
                    tiff_case("Rgba", tiff(Mode::RGBA, 32773)), tiff_case("Cmyk", tiff(Mode::CMYK, 5)),
                    tiff_case("Grey16", tiff(Mode::I16, 8)), tiff_case("GreyAlpha16", tiff(Mode::LA16)),
                    tiff_case("Rgb16Predictor",
                              [] {
                                  auto s = tiff(Mode::RGB16, 5);
                                  s.predictor = 2;
                                  return s;
                              }()),
                    tiff_case("Rgba16", tiff(Mode::RGBA16, 8))),
    [](auto const& test) { return test.param.label; });
// clang-format on

PixelCase webp_case(std::string label, Image image)
{
    return {std::move(label), [image] { return webp_file({.frames = {image}, .lossless = true}); },
            image,
            [](Bytes const&, Bytes const& c) { EXPECT_THAT(riff_chunks(c), ElementsAre("VP8L")); }};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Webp, LosslessPixels,
                         testing::Values(webp_case("LosslessRgb", pattern(Mode::RGB, 13, 9)),
                                         webp_case("LosslessRgbaKeepsColourUnderClearPixels",
                                                   pattern(Mode::RGBA, 13, 9))),
                         [](auto const& test) { return test.param.label; });
// clang-format on

// A 9 x 6 screen with one 5 x 4 frame at (2, 1) whose colour 3 is transparent.
GifSpec framed_gif(bool local, bool interlaced)
{
    GifSpec s;
    s.width = 9;
    s.height = 6;
    s.palette = pattern(Mode::P, 1, 1, 8).palette;
    GifFrame f{pattern(Mode::P, 5, 4, 16), 2, 1, local, interlaced, 3};
    if (!local) {
        f.image = pattern(Mode::P, 5, 4, 8);
    }
    s.frames.push_back(f);
    return s;
}

Image framed_gif_pixels(bool local)
{
    auto const frame = pattern(Mode::P, 5, 4, local ? 16 : 8);
    Image img = frame;
    img.width = 9;
    img.height = 6;
    img.pixels.assign(9 * 6, 3);  // the transparent colour outside the frame
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            img.pixels[(y + 1) * 9 + x + 2] = frame.pixels[y * 5 + x];
        }
    }
    img.palette_alpha = {255, 255, 255, 0};
    return img;
}

PixelCase gif_case(std::string label, std::function<GifSpec()> recipe, Image expected)
{
    return {std::move(label), [recipe] { return gif_file(recipe()); }, std::move(expected),
            [](Bytes const&, Bytes const& c) { EXPECT_EQ(gif_blocks(c).images, 1); }};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Gif, LosslessPixels,
    testing::Values(gif_case(
                        "Still", [] { return gif_of({pattern(Mode::P, 7, 5)}); }, pattern(Mode::P, 7, 5)),
                    gif_case(
                        "FrameOnScreenKeepsTransparency", [] { return framed_gif(false, false); },
                        framed_gif_pixels(false)),
                    gif_case(
                        "LocalPaletteInterlaced", [] { return framed_gif(true, true); },
                        framed_gif_pixels(true)),
                    gif_case(
                        "FrameBeyondScreenWidensIt",
                        [] {
                            GifSpec s = gif_of({pattern(Mode::P, 6, 4)});
                            s.width = 3;
                            s.height = 2;
                            return s;
                        },
                        pattern(Mode::P, 6, 4)),
                    gif_case(
                        "AnimationKeepsFirstFrame",
                        [] {
                            return gif_of({pattern(Mode::P, 7, 5), pattern(Mode::P, 7, 5, 5)});
                        },
                        pattern(Mode::P, 7, 5))),
    [](auto const& test) { return test.param.label; });
// clang-format on

PixelCase bmp_case(std::string label, BmpSpec recipe, std::optional<Image> expected = {})
{
    Image const want = expected ? *expected : recipe.image;
    bool const rle = recipe.compression == 1 || recipe.compression == 2;
    return {std::move(label), [recipe] { return bmp_file(recipe); }, want,
            [rle](Bytes const& s, Bytes const& c) {
                auto const hs = bmp_header(s);
                auto const hc = bmp_header(c);
                EXPECT_EQ(hc.bits, hs.bits);
                EXPECT_EQ(hc.compression, hs.compression);
                EXPECT_EQ(hc.height, hs.height) << "row order";
                if (!rle) {  // the same layout stores the same bytes
                    EXPECT_TRUE(std::equal(c.begin() + hc.pixels_at, c.end(),
                                           s.begin() + hs.pixels_at,
                                           s.begin() + hs.pixels_at + (c.size() - hc.pixels_at)));
                }
            }};
}

BmpSpec bmp(Mode mode, unsigned bits, unsigned compression = 0, unsigned colours = 16)
{
    return {pattern(mode, 11, 5, colours), bits, compression};
}

std::array<std::uint32_t, 4> const RGB565{0xF800, 0x7E0, 0x1F, 0};
std::array<std::uint32_t, 4> const RGB555{0x7C00, 0x3E0, 0x1F, 0};
std::array<std::uint32_t, 4> const ARGB4444{0xF00, 0xF0, 0xF, 0xF000};
std::array<std::uint32_t, 4> const BGRA8888{0xFF0000, 0xFF00, 0xFF, 0xFF000000};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bmp, LosslessPixels,
                         testing::Values(bmp_case("Palette1", bmp(Mode::P, 1, 0, 2)),
                                         bmp_case("Palette4", bmp(Mode::P, 4)),
                                         bmp_case("Palette8", bmp(Mode::P, 8, 0, 200)),
                                         bmp_case("Rle8",
                                                  [] {
                                                      auto s = bmp(Mode::P, 8, 1, 200);
                                                      s.image = pattern(Mode::P, 40, 5, 3);
                                                      return s;
                                                  }()),
                                         bmp_case("Rle8Runs",
                                                  [] {
                                                      auto s = bmp(Mode::P, 8, 1, 200);
                                                      s.image = pattern(Mode::P, 300, 3, 1);
                                                      return s;
                                                  }()),
                                         bmp_case("Rle4",
                                                  [] {
                                                      auto s = bmp(Mode::P, 4, 2);
                                                      s.image = pattern(Mode::P, 40, 5, 3);
                                                      return s;
                                                  }()),
                                         bmp_case("Rgb555", bmp(Mode::RGB, 16),
                                                  through_fields(pattern(Mode::RGB, 11, 5), RGB555)),
                                         bmp_case(
                                             "Rgb565Fields",
                                             [] {
                                                 auto s = bmp(Mode::RGB, 16, 3);
                                                 s.masks = RGB565;
                                                 return s;
                                             }(),
                                             through_fields(pattern(Mode::RGB, 11, 5), RGB565)),
                                         bmp_case(
                                             "Argb4444Fields",
                                             [] {
                                                 auto s = bmp(Mode::RGBA, 16, 3);
                                                 s.masks = ARGB4444;
                                                 return s;
                                             }(),
                                             through_fields(pattern(Mode::RGBA, 11, 5), ARGB4444)),
                                         bmp_case("Rgb24", bmp(Mode::RGB, 24)),
                                         bmp_case("Rgb24TopDown",
                                                  [] {
                                                      auto s = bmp(Mode::RGB, 24);
                                                      s.top_down = true;
                                                      return s;
                                                  }()),
                                         bmp_case("Rgb32", bmp(Mode::RGB, 32)),
                                         bmp_case("Rgba32InFourthByte", bmp(Mode::RGBA, 32)),
                                         bmp_case("Rgba32Fields",
                                                  [] {
                                                      auto s = bmp(Mode::RGBA, 32, 3);
                                                      s.masks = BGRA8888;
                                                      return s;
                                                  }())),
                         [](auto const& test) { return test.param.label; });
// clang-format on

// ---- orientation, formats in between, failures ----

TEST(ImageFormats, TiffOrientationTurnsThePixels)
{
    TiffRecipe s{pattern(Mode::RGB, 3, 2)};
    s.orientation = 6;  // the stored picture is shown turned a quarter clockwise
    auto const clean = fixtures::strip_image(tiff_file(s)).data;
    EXPECT_EQ(tiff_value(clean, 274), 0u);
    auto const img = metadata::codec::decode(clean).image;
    ASSERT_EQ(img.width, 2u);
    ASSERT_EQ(img.height, 3u);
    auto const& src = s.image.pixels;
    for (std::size_t y = 0; y < 3; ++y) {
        for (std::size_t x = 0; x < 2; ++x) {
            // shown (x, y) is stored (y, 1 - x)
            std::size_t const from = ((1 - x) * 3 + y) * 3;
            EXPECT_TRUE(std::equal(&img.pixels[(y * 2 + x) * 3], &img.pixels[(y * 2 + x) * 3] + 3,
                                   &src[from]))
                << x << "," << y;
        }
    }
}

TEST(ImageFormats, JpegTiffStaysJpegWithItsColours)
{
    TiffRecipe s{pattern(Mode::RGB, 40, 24)};
    for (std::size_t i = 0; i < s.image.pixels.size(); ++i) {  // smooth, as photographs are
        std::size_t const x = i / 3 % 40;
        std::size_t const y = i / 3 / 40;
        s.image.pixels[i] = static_cast<std::uint8_t>(i % 3 == 0   ? x * 6
                                                      : i % 3 == 1 ? y * 10
                                                                   : 128);
    }
    s.compression = 7;
    auto const source = tiff_file(s);
    auto const clean = fixtures::strip_image(source).data;
    EXPECT_EQ(tiff_value(clean, 259), 7u);
    auto const img = metadata::codec::decode(clean).image;
    ASSERT_EQ(img.mode, Mode::RGB);
    ASSERT_EQ(img.pixels.size(), s.image.pixels.size());
    long error = 0;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        error += std::abs(int{img.pixels[i]} - int{s.image.pixels[i]});
    }
    EXPECT_LT(error / static_cast<long>(img.pixels.size()), 6);
}

TEST(ImageFormats, WebpExifOrientationTurnsThePixels)
{
    Image const image = pattern(Mode::RGB, 4, 3);
    auto const source =
        webp_file({.frames = {image}, .lossless = true, .exif = exif_block(2, false, 3)});
    auto const img = metadata::codec::decode(fixtures::strip_image(source).data).image;
    ASSERT_EQ(img.width, 4u);
    std::vector<std::uint8_t> turned;
    for (std::size_t i = 12; i-- > 0;) {  // a half turn reverses the pixel order
        turned.insert(turned.end(), &image.pixels[i * 3], &image.pixels[i * 3] + 3);
    }
    EXPECT_TRUE(img.pixels == turned);
}

TEST(ImageFormats, LossyWebpStaysLossyAndKeepsAlpha)
{
    Image image = pattern(Mode::RGBA, 16, 16);
    for (std::size_t i = 0; i < 16 * 8; ++i) {
        image.pixels[i * 4 + 3] = 0;  // top half clear, bottom half opaque
    }
    for (std::size_t i = 16 * 8; i < 256; ++i) {
        image.pixels[i * 4 + 3] = 255;
    }
    auto const clean = fixtures::strip_image(webp_file({.frames = {image}})).data;
    auto const chunks = riff_chunks(clean);
    EXPECT_THAT(chunks, testing::Contains("VP8 "));
    EXPECT_THAT(chunks, testing::Contains("ALPH"));
    auto const img = metadata::codec::decode(clean).image;
    ASSERT_EQ(img.mode, Mode::RGBA);
    EXPECT_EQ(img.pixels[3], 0);
    EXPECT_EQ(img.pixels[255 * 4 + 3], 255);
}

TEST(ImageFormats, AnimatedWebpKeepsItsFirstFrame)
{
    Image const first = pattern(Mode::RGBA, 8, 6);
    Image const other = reversed(first);
    auto const clean =
        fixtures::strip_image(webp_file({.frames = {first, other}, .lossless = true})).data;
    EXPECT_THAT(riff_chunks(clean), ElementsAre("VP8L"));
    auto const img = metadata::codec::decode(clean).image;
    ASSERT_EQ(img.mode, Mode::RGBA);
    for (std::size_t i = 0; i < 48; ++i) {  // the canvas keeps the colour of clear pixels only as 0
        if (first.pixels[i * 4 + 3] != 0) {
            EXPECT_TRUE(
                std::equal(&img.pixels[i * 4], &img.pixels[i * 4] + 4, &first.pixels[i * 4]));
        }
    }
}

TEST(ImageFormats, MultiPageTiffKeepsItsFirstPage)
{
    TiffRecipe s{pattern(Mode::RGB, 9, 5)};
    s.pages = 4;
    auto const clean = fixtures::strip_image(tiff_file(s)).data;
    EXPECT_EQ(tiff_directories(clean).size(), 1u);
    EXPECT_TRUE(metadata::codec::decode(clean).image.pixels == s.image.pixels);
}

TEST(ImageFormats, TiffOfThousandsOfPagesReadsOnlyWhatItNeeds)
{
    TiffRecipe s{pattern(Mode::L, 3, 3)};
    s.pages = 3000;
    auto const result = fixtures::strip_image(tiff_file(s));
    EXPECT_THAT(result.report.removed, ElementsAre(FLATTENED));
    EXPECT_EQ(tiff_directories(result.data).size(), 1u);
}

TEST(ImageFormats, GifTransparencySurvives)
{
    auto const clean = fixtures::strip_image(gif_file(framed_gif(false, false))).data;
    EXPECT_THAT(gif_blocks(clean).extensions, ElementsAre("control"));
    std::size_t const table = 3u << ((clean.at(10) & 7) + 1);
    std::size_t const gce = 13 + table;
    ASSERT_EQ(clean.at(gce + 1), 0xF9);
    EXPECT_EQ(clean.at(gce + 3) & 1, 1) << "transparency flag";
    EXPECT_EQ(clean.at(gce + 6), 3) << "transparent index";
}

// A GIF frame placed past 65535 columns widens the canvas beyond what GIF can hold.
Bytes too_wide_gif()
{
    GifSpec s = gif_of({pattern(Mode::P, 4, 2, 4)});
    s.frames[0].left = 65534;
    return gif_file(s);
}

TEST(ImageFormats, PictureGifCannotHoldIsNotWrittenAsGif)
{
    auto const decoded = metadata::codec::decode(too_wide_gif());
    ASSERT_EQ(decoded.image.width, 65538u);
    EXPECT_ANY_THROW(metadata::codec::encode(decoded.image, "GIF", {}));
}

TEST(ImageFormats, PictureGifCannotHoldComesOutAsPng)
{
    Bytes const signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!metadata::codec::is_png(signature)) {
        GTEST_SKIP() << "this build has no PNG codec";
    }
    auto const clean = fixtures::strip_image(too_wide_gif()).data;
    ASSERT_GE(clean.size(), 8u);
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), clean.begin()));
}

// A little-endian TIFF of one directory whose entries each hold one SHORT (3) or LONG (4).
Bytes handmade_tiff(std::vector<std::array<std::uint32_t, 3>> const& entries)
{
    Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](unsigned v) { b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u16(static_cast<unsigned>(entries.size()));
    for (auto const& [tag, type, value] : entries) {
        u16(tag), u16(type), u32(1);
        type == 3 ? (u16(value), u16(0)) : u32(value);
    }
    u32(0);
    b.resize(300, 0);
    return b;
}

struct BadCase {
    std::string label;
    std::function<Bytes()> make;
};
class DamagedImageFormat : public testing::TestWithParam<BadCase> {};

TEST_P(DamagedImageFormat, FailsAsUnreadable)
{
    auto const data = GetParam().make();
    EXPECT_THAT([&] { fixtures::strip_image(data); },
                ThrowsMessage<ProcessingError>(StrEq("Could not read this image file.")));
}

std::function<Bytes()> cut(std::function<Bytes()> make, double keep)
{
    return [make, keep] {
        auto b = make();
        b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * keep));
        return b;
    };
}

Bytes plain_tiff() { return tiff_file(tiff(Mode::RGB, 5)); }
Bytes plain_webp() { return webp_file({.frames = {pattern(Mode::RGB, 32, 32)}}); }
Bytes plain_gif() { return gif_file(gif_of({pattern(Mode::P, 40, 30)})); }
Bytes plain_bmp() { return bmp_file(bmp(Mode::RGB, 24)); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Truncated, DamagedImageFormat,
                         testing::Values(BadCase{"TiffHeaderOnly", cut(plain_tiff, 0.02)},
                                         BadCase{"TiffHalf", cut(plain_tiff, 0.5)},
                                         BadCase{"WebpHeaderOnly", cut(plain_webp, 0.1)},
                                         BadCase{"WebpHalf", cut(plain_webp, 0.5)},
                                         BadCase{"GifScreenOnly",
                                                 [] {
                                                     auto b = plain_gif();
                                                     b.resize(13 + 48);
                                                     b.push_back(0x3B);
                                                     return b;
                                                 }},
                                         BadCase{"GifHalf", cut(plain_gif, 0.5)},
                                         BadCase{"TiffTileFarBeyondImage",
                                                 [] {
                                                     return handmade_tiff({{256, 3, 2},
                                                                           {257, 3, 2},
                                                                           {258, 3, 8},
                                                                           {259, 3, 1},
                                                                           {262, 3, 1},
                                                                           {277, 3, 1},
                                                                           {322, 3, 8192},
                                                                           {323, 3, 8192},
                                                                           {324, 4, 200},
                                                                           {325, 4, 64}});
                                                 }},
                                         BadCase{"BmpHeaderOnly", cut(plain_bmp, 0.1)},
                                         BadCase{"BmpHalf", cut(plain_bmp, 0.5)},
                                         BadCase{"BmpRleWithoutEnd",
                                                 [] {
                                                     auto b = bmp_file(bmp(Mode::P, 8, 1));
                                                     b.resize(b.size() - 20);
                                                     return b;
                                                 }},
                                         BadCase{"WebpWrongFourcc",
                                                 [] {
                                                     auto b = plain_webp();
                                                     b[11] = 'Q';
                                                     return b;
                                                 }}),
                         [](auto const& test) { return test.param.label; });
// clang-format on

// Headers announcing 12,000 x 11,000 pixels, with hardly any data behind them.
Bytes huge_tiff()
{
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

Bytes huge_gif(bool frame_beyond_screen)
{
    Bytes b{'G', 'I', 'F', '8', '9', 'a'};
    auto u16 = [&](unsigned v) { b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF); };
    frame_beyond_screen ? (u16(1), u16(1)) : (u16(12000), u16(11000));
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    b.push_back(0x2C);
    u16(0), u16(0);
    frame_beyond_screen ? (u16(12000), u16(11000)) : (u16(1), u16(1));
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
    auto b = bmp_file(bmp(Mode::RGB, 24));
    b.resize(54);
    b[18] = 0xE0, b[19] = 0x2E;  // 12000
    b[22] = 0xF8, b[23] = 0x2A;  // 11000
    return b;
}

class HugeImage : public testing::TestWithParam<BadCase> {};

TEST_P(HugeImage, IsRefusedFromItsHeader)
{
    auto const data = GetParam().make();
    EXPECT_THAT([&] { fixtures::strip_image(data); },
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
