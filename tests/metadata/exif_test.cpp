/*
 * Tests read_exif on EXIF blocks. It returns a summary holding the first directory's entry count,
 * whether GPS is present and the orientation, or no value when the block cannot be read. Blocks
 * come from fixtures::exif_block in either byte order, optionally behind the six-byte prefix that
 * JPEG segments carry. Helpers cut a block short or retype an entry to reach each failure case.
 */
#include "metadata/codec/exif.h"

#include "fixtures/images.h"

#include <gtest/gtest.h>

namespace korvello::metadata {
namespace {

using fixtures::bytes;
using fixtures::ExifSpec;

struct ExifCase {
    std::string_view label;
    Bytes block;
    std::optional<ExifSummary> expected;
};
// DirectoryRunsPastTheEnd keeps 8 + 2 + 12 * 11 = 142 bytes: the header, the count and only 11 of
// the 12 entries the default block declares. The read then gives no value instead of a partial
// summary. An orientation of 9 or of the wrong type falls back to 1.
class ReadExif : public testing::TestWithParam<ExifCase> {};

TEST_P(ReadExif, SummarisesThePrimaryDirectory)
{
    auto const& c = GetParam();
    auto const summary = read_exif(c.block);
    // ASSERT ends the test when only one side has a value, so the dereferences below run only when
    // both have one.
    ASSERT_EQ(summary.has_value(), c.expected.has_value());
    if (summary) {
        EXPECT_EQ(summary->ifd0_entries, c.expected->ifd0_entries);
        EXPECT_EQ(summary->has_gps, c.expected->has_gps);
        EXPECT_EQ(summary->orientation, c.expected->orientation);
    }
}

// Puts the six-byte Exif identifier of a JPEG segment in front of the block; read_exif is expected
// to skip it.
Bytes prefixed(Bytes block)
{
    auto out = bytes(std::string_view{"Exif\0\0", 6});
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// resize shortens the vector; a size past its end would pad it with zeros instead.
Bytes cut(Bytes block, std::size_t size)
{
    block.resize(size);
    return block;
}

// The orientation entry of a block, retyped as LONG: not a valid orientation.
Bytes orientation_as_long()
{
    auto block = fixtures::exif_block({.entries = 2, .gps = false, .orientation = 6});
    // Entries are 12 bytes long. The loop assumes the directory starts at offset 8, so after the
    // 2-byte count they sit at 10, 22, 34 and so on. The bytes 0x12 0x01 are the orientation tag
    // in little-endian order, the fixture's default.
    for (std::size_t e = 10; e + 12 <= block.size(); e += 12) {
        if (block[e] == 0x12 && block[e + 1] == 0x01) {
            // The type field follows the two tag bytes. Setting its low byte to 4 makes the type
            // LONG.
            block[e + 2] = 4;
        }
    }
    return block;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Blocks, ReadExif,
    testing::Values(
        ExifCase{"LittleEndianWithGps", fixtures::exif_block(), ExifSummary{12, true, 1}},
        ExifCase{"BigEndianWithGps", fixtures::exif_block({.little_endian = false}),
                 ExifSummary{12, true, 1}},
        ExifCase{"WithoutGps", fixtures::exif_block({.entries = 4, .gps = false}),
                 ExifSummary{4, false, 1}},
        ExifCase{"JpegPrefixIsSkipped", prefixed(fixtures::exif_block()), ExifSummary{12, true, 1}},
        ExifCase{"Orientation8", fixtures::exif_block({.little_endian = false, .orientation = 8}),
                 ExifSummary{12, true, 8}},
        ExifCase{"OrientationOutOfRange",
                 fixtures::exif_block({.entries = 1, .gps = false, .orientation = 9}),
                 ExifSummary{1, false, 1}},
        ExifCase{"OrientationOfWrongType", orientation_as_long(), ExifSummary{2, false, 1}},
        ExifCase{"DirectoryRunsPastTheEnd", cut(fixtures::exif_block(), 8 + 2 + 12 * 11),
                 std::nullopt},
        ExifCase{"DirectoryOffsetPastTheEnd", bytes(std::string_view{"II*\0\xF0\0\0\0\0\0", 10}),
                 std::nullopt},
        ExifCase{"WrongMagic", bytes(std::string_view{"II+\0\x08\0\0\0\0\0", 10}), std::nullopt},
        ExifCase{"NoByteOrder", bytes("XX*\0\x08\0\0\0\0\0"), std::nullopt},
        ExifCase{"TooShort", bytes("II*"), std::nullopt}, ExifCase{"Empty", {}, std::nullopt}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata
