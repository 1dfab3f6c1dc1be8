// HEIF and AVIF: which files go to the image cleaner, a bomb declared in the item properties,
// and codecs that print nothing. What the cleaner does with them is tested beside the other
// formats (image_report_test, image_pixels_test, image_orientation_test, image_damage_test).
#include "fixtures/heif.h"
#include "metadata/metadata.h"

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

using fixtures::ftyp;
using fixtures::make_heif;
using testing::StrEq;
using testing::ThrowsMessage;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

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
