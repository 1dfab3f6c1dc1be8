/*
 * Runs SVG and SVGZ drawings through `strip_metadata` and checks the copy's text, its report and,
 * for the compressed form, its gzip header. A drawing marked by `marked_svg` must lose the marker
 * and each editor's data while its title, shapes, links and embedded PNG stay. A clean drawing
 * comes back byte for byte, and pictures in data URLs are cleaned by their own type or kept.
 * External entities stay references. Input that is not a readable drawing throws `ProcessingError`
 * with one fixed sentence.
 */
#include "fixtures/drawings.h"
#include "fixtures/images.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "metadata/metadata.h"
#include "support/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::ThrowsMessage;

// Finding this string in a copy means data was left behind, except inside a picture the engine
// keeps as is.
constexpr char const* MARKER = "Zq7Marker";
// Compared with StrEq, so any change in wording fails every `SvgRefused` case.
constexpr char const* UNREADABLE = "Could not read this drawing.";

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string str(Bytes const& b) { return {b.begin(), b.end()}; }

// The drawing's text and every picture embedded in it, decoded.
std::vector<Bytes> embedded_pictures(std::string const& svg)
{
    std::vector<Bytes> pictures;
    // The search resumes one byte past each match, so each `;base64,` is counted once.
    for (auto at = svg.find(";base64,"); at != std::string::npos;
         at = svg.find(";base64,", at + 1)) {
        // 8 is the length of `;base64,`.
        auto const start = at + 8;
        auto const end = svg.find('"', start);
        // `value()` throws if the text does not decode, which fails the test instead of skipping
        // the picture.
        pictures.push_back(support::decode_base64(svg.substr(start, end - start)).value());
    }
    return pictures;
}

TEST(Svg, RemovesEveryEditorsDataAndKeepsTheDrawing)
{
    auto const copy = strip_metadata("plan.svg", bytes(fixtures::marked_svg(MARKER)));
    auto const text = str(copy.data);
    EXPECT_THAT(text, Not(HasSubstr(MARKER)));
    // `Contains` matches whole entries, so each label must appear in the report exactly as
    // written.
    for (auto const* label :
         {"comments", "processing instructions", "metadata block", "Inkscape data", "Sodipodi data",
          "Adobe Illustrator data", "Sketch data", "Affinity data", "editor's title",
          "editor's description", "local file paths", "unused entities"}) {
        EXPECT_THAT(copy.report.removed, Contains(label));
    }
    // An embedded picture's findings are reported under its position and extension.
    EXPECT_THAT(copy.report.removed, Contains("picture 1.png: GPS location"));
    EXPECT_FALSE(copy.report.already_clean);
    EXPECT_EQ(copy.report.type, "svg");

    // What the drawing is, and the title that labels it, stay.
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>"));
    for (auto const* kept : {"<title id=\"plan\">Floor plan</title>", "aria-labelledby=\"plan\"",
                             "<rect x=\"2\" y=\"2\"", "<circle", "href=\"photo.jpg\"",
                             "xlink:href=\"data:image/png;base64,"}) {
        EXPECT_THAT(text, HasSubstr(kept));
    }
    // Lower-case names catch the editors' namespace prefixes and attributes that the labels above
    // cover.
    EXPECT_THAT(text, Not(HasSubstr("inkscape")));
    EXPECT_THAT(text, Not(HasSubstr("ns_ai")));

    auto const pictures = embedded_pictures(text);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_THAT(str(pictures[0]), Not(HasSubstr(MARKER)));
    // Only the chunks needed to draw the picture may remain in the embedded PNG.
    for (auto const& chunk : fixtures::png_chunks(pictures[0])) {
        EXPECT_THAT(chunk.type, testing::AnyOf("IHDR", "IDAT", "IEND"));
    }
}

TEST(Svg, CopyRendersAsTheOriginal)
{
    auto const original = bytes(fixtures::marked_svg(MARKER));
    auto const before = fixtures::render_svg(original);
    // `render_svg` gives an empty result when the renderer is missing, so the test skips instead
    // of failing.
    if (!before) {
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
    ASSERT_FALSE(before->empty());
    auto const after = fixtures::render_svg(strip_metadata("plan.svg", original).data);
    ASSERT_TRUE(after);
    // rsvg-convert writes the same PNG for the same pixels.
    EXPECT_TRUE(*before == *after) << "the copy renders differently";
}

TEST(Svg, CompressedDrawingStaysCompressedWithoutItsHeader)
{
    // The gzip header's stored name carries the marker too, so its removal is checked with the
    // body's.
    auto const original =
        fixtures::gzip_named(fixtures::marked_svg(MARKER), std::string(MARKER) + ".svg");
    auto const copy = strip_metadata("plan.svgz", original);
    ASSERT_GE(copy.data.size(), 10u);
    EXPECT_EQ(copy.data[0], 0x1F);
    // Byte 3 holds the gzip flags; mask 0x1E covers the header CRC, extra field, name and comment
    // bits.
    EXPECT_EQ(copy.data[3] & 0x1E, 0) << "a name, comment or extra field in the gzip header";
    // Bytes 4 to 7 are the modification time, which must be zero.
    EXPECT_EQ(copy.data[4] | copy.data[5] | copy.data[6] | copy.data[7], 0) << "a time";
    auto const unpacked = fixtures::gunzip_all(copy.data);
    EXPECT_THAT(unpacked, Not(HasSubstr(MARKER)));
    EXPECT_THAT(unpacked, HasSubstr("Floor plan"));
    EXPECT_THAT(copy.report.removed, Contains("compressed file's name"));
    EXPECT_THAT(copy.report.removed, Contains("compressed file's time"));
    EXPECT_THAT(copy.report.removed, Contains("metadata block"));
}

TEST(Svg, CleanDrawingIsCopiedByteForByte)
{
    // Holds no editor's data, so the drawing's own title and description count as content and
    // nothing is rewritten.
    auto const original =
        bytes("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">\n"
              "  <title>Dot</title><desc>A red dot</desc><circle r=\"2\" fill=\"red\"/>\n</svg>\n");
    auto const copy = strip_metadata("dot.svg", original);
    EXPECT_EQ(copy.data, original);
    EXPECT_TRUE(copy.report.already_clean);
    EXPECT_THAT(copy.report.removed, testing::ElementsAre("(no metadata found)"));
}

// Pictures in data URLs go through the engine whatever their type: a drawing in a drawing
// is cleaned as a drawing, one the engine does not know is kept and named.
TEST(Svg, EmbeddedDrawingsAreCleanedAndUnknownPicturesKept)
{
    std::string const inner = "<svg xmlns='http://www.w3.org/2000/svg'><!-- Zq7Marker --><rect "
                              "width='1' height='1'/></svg>";
    std::string encoded;
    // Only angle brackets are percent-encoded, giving a data URL that is not base64.
    for (char const c : inner) {
        encoded += c == '<' ? "%3C" : c == '>' ? "%3E" : std::string(1, c);
    }
    auto const icon = support::encode_base64(bytes("unknown Zq7Marker"));
    auto const original =
        bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"><image href=\"data:image/svg+xml," +
              encoded + "\"/><image href=\"data:image/x-icon;base64," + icon + "\"/></svg>");
    auto const copy = strip_metadata("two.svg", original);
    auto const text = str(copy.data);
    auto const pictures = embedded_pictures(text);
    // Both pictures are found by scanning for `;base64,`, so the cleaned inner drawing must come
    // back base64-encoded.
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_THAT(str(pictures[0]), Not(HasSubstr(MARKER)));
    EXPECT_THAT(str(pictures[0]), HasSubstr("<rect"));
    // The unknown picture's bytes come through unchanged, marker included.
    EXPECT_EQ(str(pictures[1]), "unknown Zq7Marker");
    EXPECT_THAT(copy.report.removed, Contains("picture 1.svg: comments"));
    // A type the engine does not know is named with `.bin`.
    EXPECT_THAT(copy.report.removed, Contains("picture 2.bin: kept as is"));
}

// The parser loads nothing from outside the drawing: an external entity stays a reference.
TEST(Svg, ExternalEntitiesAreNotLoaded)
{
    auto const dir = fixtures::temp_dir();
    // The marker can reach the copy only if the parser resolved the SYSTEM entity and read this
    // file.
    auto const secret = dir.path() / "entity.txt";
    fixtures::write_file(secret, bytes("Zq7Marker"));
    auto const original = bytes(
        "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY s SYSTEM \"file://" + secret.string() +
        "\">]>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><!-- x --><text>&s;</text></svg>\n");
    auto const copy = strip_metadata("x.svg", original);
    EXPECT_THAT(str(copy.data), Not(HasSubstr(MARKER)));
    EXPECT_THAT(str(copy.data), HasSubstr("&s;"));
}

struct RefusedCase {
    std::string_view label;
    std::string name;
    Bytes content;
};
class SvgRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(SvgRefused, WithItsSentence)
{
    auto const& c = GetParam();
    // The result is discarded; only the thrown type and its exact message are checked.
    EXPECT_THAT([&] { strip_metadata(c.name, c.content); },
                ThrowsMessage<ProcessingError>(testing::StrEq(UNREADABLE)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, SvgRefused, testing::Values(
    RefusedCase{"NotXml", "a.svg", bytes("just text")},
    RefusedCase{"CutShort", "a.svg", bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"><rect")},
    RefusedCase{"NotADrawing", "a.svg", bytes("<html><body/></html>")},
    RefusedCase{"GzipCutShort", "a.svgz",
                [] { auto g = fixtures::gzip_named(fixtures::marked_svg("x"), "a.svg"); g.resize(g.size() / 2); return g; }()}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata
