#include "fixtures/heif.h"
#include "fixtures/strip.h"
#include "metadata/codec/formats.h"
#include "metadata/metadata.h"
#include "support/process.h"
#include "support/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

// x265 3.5 keeps about a kilobyte from every x265_encoder_open past x265_encoder_close; no
// caller can free it. LeakSanitizer reads this list in sanitizer builds (x265 has no frame
// pointers, so its stacks end inside the library).
extern "C" char const* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;

using codec::Mode;
using fixtures::HeifSpec;
using fixtures::make_heif;
using fixtures::read_heif;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StrEq;
using testing::ThrowsMessage;

// A clean copy of a phone's HEVC picture stays above 50 dB of its source; below 45 it would
// start to look different.
constexpr double MIN_PSNR = 45.0;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An ftyp box: size, major brand, minor version 0, then the compatible brands.
std::string ftyp(std::string_view major, std::vector<std::string_view> const& compatible)
{
    auto const size = static_cast<char>(16 + 4 * compatible.size());
    std::string box{"\0\0\0", 3};
    box += size;
    box += "ftyp";
    box += major;
    box += std::string{"\0\0\0\0", 4};
    for (auto const b : compatible) {
        box += b;
    }
    return box;
}

struct DetectCase {
    std::string_view label;
    std::string_view name;
    std::string content;
    Family expected;
};
class HeifDetect : public testing::TestWithParam<DetectCase> {};

TEST_P(HeifDetect, SendsStillImagesToTheImageCleaner)
{
    auto const& c = GetParam();
    EXPECT_EQ(detect_family(_ext(c.name), bytes(c.content)), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Brands, HeifDetect, testing::Values(
    DetectCase{"HeicByName", "IMG_0001.HEIC", "", Family::Image},
    DetectCase{"AvifByName", "x.avif", "", Family::Image},
    DetectCase{"HeicMajorBrand", "noext", ftyp("heic", {"mif1", "heic"}), Family::Image},
    DetectCase{"AvifMajorBrand", "x.bin", ftyp("avif", {"avif", "mif1", "miaf"}), Family::Image},
    DetectCase{"ImageBrandOnlyCompatible", "x", ftyp("MiHE", {"MiHE", "miaf", "heix"}),
               Family::Image},
    DetectCase{"SequenceBrand", "x", ftyp("msf1", {"iso8", "msf1", "hevc"}), Family::Image},
    DetectCase{"HeifContentBeatsVideoName", "x.mp4", ftyp("heic", {"mif1"}), Family::Image},
    DetectCase{"Mp4StaysVideo", "noext", ftyp("isom", {"isom", "iso2", "avc1", "mp41"}),
               Family::Video},
    DetectCase{"QuickTimeStaysVideo", "x.mov", ftyp("qt  ", {"qt  "}), Family::Video},
    DetectCase{"MovieBrandsStayVideo", "x", ftyp("mp42", {"mp41", "isom", "3gp4", "M4A "}),
               Family::Video},
    DetectCase{"CutShortFtypStaysVideo", "x", ftyp("heic", {}).substr(0, 12), Family::Video},
    DetectCase{"FtypLongerThanFileStaysVideo", "x",
               std::string{"\0\0\0\x7F" "ftypheic", 12} + std::string(8, '\0'), Family::Video},
    DetectCase{"OfficeNameBeatsHeifContent", "x.docx", ftyp("heic", {"mif1"}), Family::Office}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(HeifClean, ReportsTheMetadataInOrderAndLeavesItBehind)
{
    auto const source = make_heif({.exif = true, .xmp = true, .icc = true, .thumbnail = true});
    ASSERT_EQ(read_heif(source).thumbnails, 1);
    auto const [out, report] = strip_metadata("IMG_0001.HEIC", source);

    EXPECT_EQ(report.type, "image");
    EXPECT_THAT(report.removed,
                ElementsAre("EXIF (3 tags)", "GPS location", "ICC color profile", "XMP metadata"));

    auto const clean = read_heif(out);
    EXPECT_EQ(clean.major_brand, "heic");
    EXPECT_EQ(clean.metadata_items, 0);
    EXPECT_EQ(clean.icc_size, 0u);
    EXPECT_EQ(clean.top_level_images, 1);
    EXPECT_EQ(clean.thumbnails, 0);
    EXPECT_EQ(clean.depth_images, 0);
    auto const original = read_heif(source);
    ASSERT_EQ(clean.width, original.width);
    ASSERT_EQ(clean.height, original.height);
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, original.rgba), MIN_PSNR);

    EXPECT_THAT(strip_metadata("again.heic", out).report.removed, IsEmpty());
}

TEST(HeifClean, ASecondTopLevelImageIsFlattenedAway)
{
    auto const [out, report] = strip_metadata("burst.heic", make_heif({.top_level_images = 2}));
    EXPECT_THAT(report.removed, ElementsAre("(animated → flattened to first frame)"));
    EXPECT_EQ(read_heif(out).top_level_images, 1);
}

struct OrientationCase {
    std::string_view label;
    int orientation;
};
class HeifOrientation : public testing::TestWithParam<OrientationCase> {};

TEST_P(HeifOrientation, ComesOutUprightWithoutTransforms)
{
    auto const source =
        make_heif({.width = 64, .height = 32, .orientation = GetParam().orientation});
    auto const shown = read_heif(source);
    auto const out = strip_metadata("turned.heic", source).data;

    auto const clean = read_heif(out);
    auto const stored = read_heif(out, /*ignore_transformations=*/true);
    ASSERT_EQ(clean.width, shown.width);
    ASSERT_EQ(clean.height, shown.height);
    EXPECT_EQ(stored.width, clean.width);  // no irot or imir left to apply
    EXPECT_GE(fixtures::psnr_rgb(stored.rgba, shown.rgba), MIN_PSNR);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Transforms, HeifOrientation, testing::Values(
    OrientationCase{"Rotate90", 6},
    OrientationCase{"Rotate180", 3},
    OrientationCase{"Rotate270", 8},
    OrientationCase{"Mirror", 2},
    OrientationCase{"Transpose", 5}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

struct DepthCase {
    std::string_view label;
    bool alpha;
    int bits;
    std::uint32_t width = 64;
    std::uint32_t height = 48;
};
class HeifDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(HeifDepth, KeepsSizeAlphaAndBitDepth)
{
    auto const& c = GetParam();
    auto const source =
        make_heif({.width = c.width, .height = c.height, .alpha = c.alpha, .bits = c.bits});
    auto const clean = read_heif(strip_metadata("deep.heic", source).data);
    auto const original = read_heif(source);
    EXPECT_EQ(clean.width, c.width);
    EXPECT_EQ(clean.height, c.height);
    EXPECT_EQ(clean.alpha, c.alpha);
    EXPECT_EQ(clean.bits, c.bits);
    ASSERT_EQ(clean.rgba.size(), original.rgba.size());
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, original.rgba), MIN_PSNR);
    int worst_alpha = 0;
    for (std::size_t i = 3; i < clean.rgba.size(); i += 4) {
        worst_alpha = std::max(worst_alpha, std::abs(clean.rgba[i] - original.rgba[i]));
    }
    EXPECT_LE(worst_alpha, 8);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, HeifDepth, testing::Values(
    DepthCase{"Alpha", true, 8},
    DepthCase{"TenBit", false, 10},
    DepthCase{"TenBitAlpha", true, 10},
    DepthCase{"TwelveBit", false, 12},
    DepthCase{"OddSize", false, 8, 7, 5},
    DepthCase{"OnePixel", true, 8, 1, 1},
    DepthCase{"OneRow", false, 10, 63, 1}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

struct PremultipliedCase {
    std::string_view label;
    bool avif;
    int bits;
};
class HeifPremultiplied : public testing::TestWithParam<PremultipliedCase> {};

// A copy's alpha is straight, so premultiplied colours are divided back out: kept as stored,
// every half-transparent pixel would come out darker.
TEST_P(HeifPremultiplied, ColoursComeOutAsShown)
{
    auto const& c = GetParam();
    auto const source =
        make_heif({.alpha = true, .premultiplied = true, .bits = c.bits, .avif = c.avif});
    auto const clean = read_heif(strip_metadata(c.avif ? "p.avif" : "p.heic", source).data);
    ASSERT_TRUE(clean.alpha);
    auto const shown = fixtures::heif_pattern(64, 48, true);
    ASSERT_EQ(clean.rgba.size(), shown.size());
    // The alpha ramp reaches 55 of 255: dividing by it magnifies the coding error.
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, shown), 30.0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Codecs, HeifPremultiplied, testing::Values(
    PremultipliedCase{"Heic", false, 8},
    PremultipliedCase{"HeicTenBit", false, 10},
    PremultipliedCase{"Avif", true, 8}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// The AVIF writer codes chroma at half resolution (4:2:0, the profile every reader has), so
// the fixtures' hard colour edges lose more than a photo does.
constexpr double AVIF_MIN_PSNR = 35.0;

// The engine's own AVIF encode of the pixels `source` decodes to, at its chosen settings.
Bytes reencoded_avif(Bytes const& source)
{
    auto const decoded = codec::decode(source);
    codec::EncodeOptions options;
    options.hints = decoded.hints;
    return codec::encode_avif(decoded.image, options);
}

// The nclx box says what the samples mean, so it is no metadata: a Display P3 picture stays
// one in its copy, which readers would otherwise show as sRGB.
TEST(HeifClean, KeepsTheColourItsNclxBoxSignals)
{
    for (bool const avif : {false, true}) {
        SCOPED_TRACE(avif ? "AVIF" : "HEIC");
        auto const source = make_heif({.avif = avif, .nclx_primaries = 12, .nclx_transfer = 13});
        ASSERT_EQ(read_heif(source).nclx_primaries, 12);
        auto const [out, report] = strip_metadata(avif ? "photo.avif" : "photo.heic", source);
        EXPECT_THAT(report.removed, IsEmpty());
        auto const clean = read_heif(out);
        EXPECT_EQ(clean.nclx_primaries, 12);
        EXPECT_EQ(clean.nclx_transfer, 13);
    }
}

TEST(HeifClean, AvifComesOutAsAvifWithNothingButThePicture)
{
    auto const source = make_heif({.avif = true, .exif = true, .xmp = true});
    auto const [out, report] = strip_metadata("photo.avif", source);
    EXPECT_THAT(report.removed, ElementsAre("EXIF (3 tags)", "GPS location", "XMP metadata"));

    auto const clean = read_heif(out);
    EXPECT_EQ(clean.major_brand, "avif");
    EXPECT_EQ(clean.metadata_items, 0);
    EXPECT_EQ(clean.icc_size, 0u);
    auto const original = read_heif(source);
    ASSERT_EQ(clean.rgba.size(), original.rgba.size());
    auto const reference = read_heif(reencoded_avif(source));
    EXPECT_NEAR(fixtures::psnr_rgb(clean.rgba, original.rgba),
                fixtures::psnr_rgb(reference.rgba, original.rgba), 1.0);
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, original.rgba), AVIF_MIN_PSNR);
    EXPECT_THAT(strip_metadata("again.avif", out).report.removed, IsEmpty());

    // A decoder outside the engine reads it too.
    if (support::find_program("heif-convert").empty()) {
        GTEST_SKIP() << "heif-convert is not installed";
    }
    support::ScratchDir const dir{std::filesystem::temp_directory_path()};
    auto const in = dir.path() / "clean.avif";
    std::FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    auto const run =
        support::run_process({"heif-convert", in.string(), (dir.path() / "clean.png").string()},
                             std::chrono::seconds(60));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "clean.png"));
}

struct AvifLayoutCase {
    std::string_view label;
    Mode mode;  // of the source's pixels
    int bits;
};
class AvifLayout : public testing::TestWithParam<AvifLayoutCase> {};

TEST_P(AvifLayout, KeepsAlphaAndBitDepth)
{
    auto const& c = GetParam();
    codec::Image img;
    img.mode = c.mode;
    img.width = 40;
    img.height = 24;
    auto const bpp = codec::bytes_per_pixel(c.mode);
    for (std::size_t i = 0; i < std::size_t{img.width} * img.height * bpp; ++i) {
        img.pixels.push_back(static_cast<std::uint8_t>((i * 7 + i / 97) & 0xFF));
    }
    codec::EncodeOptions options;
    options.hints.heif_bits = c.bits;
    auto const source = codec::encode_avif(img, options);
    auto const original = read_heif(source);
    ASSERT_EQ(original.bits, c.bits);

    auto const clean = read_heif(strip_metadata("layered.avif", source).data);
    EXPECT_EQ(clean.major_brand, "avif");
    EXPECT_EQ(clean.bits, c.bits);
    EXPECT_EQ(clean.alpha, original.alpha);
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, original.rgba), AVIF_MIN_PSNR);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, AvifLayout, testing::Values(
    AvifLayoutCase{"Alpha", Mode::RGBA, 8},
    AvifLayoutCase{"TenBit", Mode::RGB16, 10},
    AvifLayoutCase{"TwelveBitAlpha", Mode::RGBA16, 12}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// `file` with every ispe box declaring `width` x `height`.
Bytes with_declared_size(Bytes file, std::uint32_t width, std::uint32_t height)
{
    for (std::size_t at = 0; at + 16 <= file.size(); ++at) {
        if (std::memcmp(&file[at], "ispe", 4) == 0) {
            for (int i = 0; i < 4; ++i) {
                file[at + 8 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
                file[at + 12 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
            }
        }
    }
    return file;
}

TEST(HeifClean, RefusesADeclaredBombBeforeDecoding)
{
    auto const bomb = with_declared_size(make_heif({}), 12000, 11000);
    EXPECT_THAT([&] { strip_metadata("bomb.heic", bomb); },
                ThrowsMessage<ProcessingError>(StrEq("Image is too large to process safely.")));
    // Cut before its coded data, the file is still named for what it announces.
    std::string_view const text{reinterpret_cast<char const*>(bomb.data()), bomb.size()};
    auto const mdat = text.find("mdat");
    ASSERT_NE(mdat, std::string_view::npos);
    Bytes const cut(bomb.begin(), bomb.begin() + static_cast<long>(mdat + 8));
    EXPECT_THAT([&] { strip_metadata("bomb.heic", cut); },
                ThrowsMessage<ProcessingError>(StrEq("Image is too large to process safely.")));
}

TEST(HeifClean, DamagedFilesFailAsImages)
{
    auto const good = make_heif({.exif = true});
    auto const mp4 = bytes(ftyp("isom", {"isom", "mp41"}) + std::string(64, '\0'));
    for (auto const& [label, data] : std::vector<std::pair<std::string, Bytes>>{
             {"ftyp only", Bytes(good.begin(), good.begin() + 24)},
             {"half", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
             {"last bytes missing", Bytes(good.begin(), good.end() - 10)},
             {"movie named heic", mp4},
             {"empty", {}}}) {
        SCOPED_TRACE(label);
        EXPECT_THAT([&] { strip_metadata("broken.heic", data); },
                    ThrowsMessage<ProcessingError>(StrEq("Could not read this image file.")));
    }
}

// Points stdout and stderr at a file for one scope.
class CapturedOutput {
  public:
    CapturedOutput() : path_(std::filesystem::temp_directory_path() / "korvello-heif-out")
    {
        std::fflush(nullptr);
        int const fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedOutput()
    {
        restore();
        std::filesystem::remove(path_);
    }
    CapturedOutput(CapturedOutput const&) = delete;
    CapturedOutput& operator=(CapturedOutput const&) = delete;

    std::uintmax_t written()
    {
        restore();
        return std::filesystem::file_size(path_);
    }

  private:
    void restore()
    {
        if (saved_out_ >= 0) {
            std::fflush(nullptr);
            ::dup2(saved_out_, 1);
            ::dup2(saved_err_, 2);
            ::close(saved_out_);
            ::close(saved_err_);
            saved_out_ = saved_err_ = -1;
        }
    }
    std::filesystem::path path_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

TEST(HeifClean, LibheifAndItsCodecsPrintNothing)
{
    auto const good = make_heif({.alpha = true, .bits = 10, .exif = true});
    auto const avif = make_heif({.avif = true});
    // The first bytes of the coded picture are its stream headers: damage there is what the
    // codecs themselves would complain about.
    auto scribbled = [](Bytes file) {
        auto const mdat =
            std::string_view{reinterpret_cast<char const*>(file.data()), file.size()}.find("mdat");
        if (mdat == std::string_view::npos) {
            throw std::logic_error("no mdat box in fixture");
        }
        file.at(mdat + 4) ^= 0x5A;
        return file;
    };
    std::vector<std::pair<std::string, Bytes>> const files{
        {"quiet.heic", good},
        {"deep.heic", make_heif({.bits = 12, .orientation = 6})},
        {"cut.heic", Bytes(good.begin(), good.end() - 40)},
        {"scribbled.heic", scribbled(good)},
        {"scribbled.avif", scribbled(avif)}};
    CapturedOutput output;
    for (auto const& [name, data] : files) {
        try {
            strip_metadata(name, data);
        } catch (std::exception const&) {
            // a damaged file may fail, or decode into noise; either way, silently
        }
    }
    EXPECT_EQ(output.written(), 0u);
}

}  // namespace
}  // namespace korvello::metadata
