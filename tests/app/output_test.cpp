#include "app/output.h"

#include "fixtures/scoped.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;

void touch_all(fs::path const& dir, std::vector<std::string> const& names)
{
    for (auto const& n : names) {
        std::ofstream{dir / n} << "existing";
    }
}

struct OutpathCase {
    std::string_view label;
    std::vector<std::string> existing;  // files already in the folder
    std::string name, expected;
};
class Outpath : public testing::TestWithParam<OutpathCase> {};

TEST_P(Outpath, ClaimsTheFirstFreeName)
{
    auto const& c = GetParam();
    auto const dir = fixtures::temp_dir();
    touch_all(dir.path(), c.existing);
    auto const out = _outpath(dir.path(), c.name);
    EXPECT_EQ(out.filename(), c.expected);
    EXPECT_EQ(out.parent_path(), dir.path());
    EXPECT_TRUE(fs::exists(out));
    for (auto const& n : c.existing) {
        EXPECT_EQ(fixtures::read_all(dir.path() / n).size(), 8u) << n << " was touched";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, Outpath, testing::Values(
    OutpathCase{"Fresh", {}, "photo.jpg", "photo (clean).jpg"},
    OutpathCase{"SecondCopy", {"photo (clean).jpg"}, "photo.jpg", "photo (clean 2).jpg"},
    OutpathCase{"ThirdCopy", {"photo (clean).jpg", "photo (clean 2).jpg"}, "photo.jpg",
                "photo (clean 3).jpg"},
    OutpathCase{"GapIsFilledFirst", {"photo (clean).jpg", "photo (clean 3).jpg"}, "photo.jpg",
                "photo (clean 2).jpg"},
    OutpathCase{"LastDotOnly", {}, "report.final.pdf", "report.final (clean).pdf"},
    OutpathCase{"NoExtension", {}, "README", "README (clean)"},
    OutpathCase{"TrailingDotIsDropped", {}, "notes.", "notes (clean)"},
    OutpathCase{"DotfileHasEmptyStem", {}, ".bashrc", " (clean).bashrc"}),
    [](auto const& tc) { return std::string(tc.param.label); });

TEST(Outpath, ADanglingLinkCountsAsTaken)
{
    auto const dir = fixtures::temp_dir();
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "a (clean).txt");
    EXPECT_EQ(_outpath(dir.path(), "a.txt").filename(), "a (clean 2).txt");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(Outpath, OverlappingClaimsAllGetDistinctNames)
{
    auto const dir = fixtures::temp_dir();
    constexpr int THREADS = 16;
    std::vector<fs::path> claimed(THREADS);
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < THREADS; ++i) {
            workers.emplace_back([&, i] {
                claimed[i] = _outpath(dir.path(), "photo.jpg");
                write_claimed(claimed[i], {static_cast<std::uint8_t>(i)});
            });
        }
    }
    std::set<fs::path> const distinct(claimed.begin(), claimed.end());
    EXPECT_EQ(distinct.size(), std::size_t{THREADS});
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(fixtures::read_all(claimed[i]), std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
    }
}

TEST(Outpath, UnwritableFolderThrowsWithTheSystemReason)
{
    auto const dir = fixtures::temp_dir();
    try {
        _outpath(dir.path() / "missing", "a.jpg");
        FAIL() << "no error";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code().message(), "No such file or directory");
    }
}

// Files may grow to only 4 KiB while it lives, so a larger write fails half-way (EFBIG).
class FileSizeLimit {
  public:
    FileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    void (*old_handler_)(int);
};

TEST(WriteClaimed, AWriteThatFailsHalfWayLeavesNothingBehind)
{
    auto const dir = fixtures::temp_dir();
    auto const out = _outpath(dir.path(), "a.jpg");
    try {
        FileSizeLimit const limit;
        write_claimed(out, std::vector<std::uint8_t>(100'000, 7));
        FAIL() << "no error";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code().message(), "File too large");
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST(ReadFile, ReadsEveryByte)
{
    auto const dir = fixtures::temp_dir();
    std::vector<std::uint8_t> data(200'000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    fixtures::write_file(dir.path() / "f", data);
    EXPECT_EQ(read_file(dir.path() / "f"), data);
    EXPECT_THROW(read_file(dir.path() / "none"), fs::filesystem_error);
}

}  // namespace
}  // namespace korvello::app
