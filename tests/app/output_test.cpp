/*
 * Tests that _outpath and OutputFile choose and claim a free "<stem> (clean)" or "<stem> (clean
 * N)" name beside the original and write output that appears in no listing until commit names it.
 * The parameterised cases trace the naming rules: gaps are filled first, the last dot splits off
 * the extension except for a compressed tar, and a dotfile keeps an empty stem. Single tests cover
 * dangling links, a missing folder, commits racing across threads and forked processes, the file
 * mode under a umask, and the shortening of long UTF-8 names. Each test works inside its own
 * fixtures::temp_dir.
 */
#include "app/output.h"

#include "fixtures/scoped.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;

// Each file gets the 8 bytes "existing", so a later size check can tell whether claiming a name
// truncated or overwrote it.
void touch_all(fs::path const& dir, std::vector<std::string> const& names)
{
    for (auto const& n : names) {
        std::ofstream{dir / n} << "existing";
    }
}

// One naming case: label names the generated test, name is the original file name and expected is
// the file name _outpath must return.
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
    // _outpath both picks and claims the name, so the returned path must already exist when it
    // returns.
    auto const out = _outpath(dir.path(), c.name);
    EXPECT_EQ(out.filename(), c.expected);
    EXPECT_EQ(out.parent_path(), dir.path());
    EXPECT_TRUE(fs::exists(out));
    // Each pre-existing file must still be 8 bytes long; a claim that reused one of these names
    // would have emptied it or grown it.
    for (auto const& n : c.existing) {
        EXPECT_EQ(fixtures::read_all(dir.path() / n).size(), 8u) << n << " was touched";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, Outpath, testing::Values(
    OutpathCase{"Fresh", {}, "photo.jpg", "photo (clean).jpg"},
    OutpathCase{"SecondCopy", {"photo (clean).jpg"}, "photo.jpg", "photo (clean 2).jpg"},
    OutpathCase{"ThirdCopy", {"photo (clean).jpg", "photo (clean 2).jpg"}, "photo.jpg",
                "photo (clean 3).jpg"},
    OutpathCase{"GapIsFilledFirst", {"photo (clean).jpg", "photo (clean 3).jpg"}, "photo.jpg",
                "photo (clean 2).jpg"},
    OutpathCase{"LastDotOnly", {}, "report.final.pdf", "report.final (clean).pdf"},
    OutpathCase{"CompressedTarKeepsBothExtensions", {}, "photos.tar.gz", "photos (clean).tar.gz"},
    OutpathCase{"CompressedTarAnyCase", {}, "A.TAR.XZ", "A (clean).TAR.XZ"},
    OutpathCase{"OnlyATarIsCompound", {}, "notes.txt.gz", "notes.txt (clean).gz"},
    OutpathCase{"NoExtension", {}, "README", "README (clean)"},
    OutpathCase{"TrailingDotIsDropped", {}, "notes.", "notes (clean)"},
    OutpathCase{"DotfileHasEmptyStem", {}, ".bashrc", " (clean).bashrc"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Outpath, ADanglingLinkCountsAsTaken)
{
    // The link's target is never created, so only a check that does not follow links sees "a
    // (clean).txt" as taken.
    auto const dir = fixtures::temp_dir();
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "a (clean).txt");
    EXPECT_EQ(_outpath(dir.path(), "a.txt").filename(), "a (clean 2).txt");
    // The target still being absent shows that claiming did not create a file through the link.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(Outpath, UnwritableFolderThrowsWithTheSystemReason)
{
    auto const dir = fixtures::temp_dir();
    try {
        // The parent folder does not exist, so the claim must fail with a filesystem_error
        // carrying the system's ENOENT text.
        _outpath(dir.path() / "missing", "a.jpg");
        FAIL() << "no error";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code().message(), "No such file or directory");
    }
}

// Directory order is unspecified, so the names are sorted before tests compare listings.
std::vector<std::string> listing(fs::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ASSERT inside a void helper only returns from the helper; the calling test keeps running, but
// the failure is still recorded.
void put(OutputFile& out, std::vector<std::uint8_t> const& data)
{
    ASSERT_TRUE(support::write_all(out.fd(), data));
}

TEST(OutputFile, HasNoNameUntilCommittedAndNoneIfNot)
{
    auto const dir = fixtures::temp_dir();
    {
        // This first OutputFile is destroyed without commit, and the folder must stay empty
        // afterwards as well as while it is open.
        OutputFile out{dir.path(), 0644};
        put(out, {1, 2, 3});
        EXPECT_THAT(listing(dir.path()), testing::IsEmpty());
    }
    EXPECT_THAT(listing(dir.path()), testing::IsEmpty());

    OutputFile out{dir.path(), 0644};
    put(out, {1, 2, 3});
    // commit takes the original name and returns the full path it chose by the same rules as
    // _outpath.
    auto const path = out.commit("photo.jpg");
    EXPECT_EQ(path, dir.path() / "photo (clean).jpg");
    EXPECT_EQ(fixtures::read_all(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_THAT(listing(dir.path()), testing::ElementsAre("photo (clean).jpg"));
}

TEST(OutputFile, CommitNeverReplacesAName)
{
    auto const dir = fixtures::temp_dir();
    touch_all(dir.path(), {"photo (clean).jpg"});
    // Slot 1 is a real file and slot 2 a dangling link, so commit has to skip both and land on
    // slot 3.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "photo (clean 2).jpg");
    OutputFile out{dir.path(), 0644};
    put(out, {9});
    EXPECT_EQ(out.commit("photo.jpg").filename(), "photo (clean 3).jpg");
    // The existing copy must keep its 8 bytes, so the commit took a fresh name instead of writing
    // over a taken one.
    EXPECT_EQ(fixtures::read_all(dir.path() / "photo (clean).jpg").size(), 8u);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Many threads, and processes of their own, saving under one name at once.
TEST(OutputFile, OverlappingCommitsAllGetDistinctCompleteCopies)
{
    auto const dir = fixtures::temp_dir();
    constexpr int THREADS = 8;
    constexpr int PROCESSES = 4;
    // Writer i writes 100000 + i bytes all equal to i, so a file's first byte names its writer and
    // its length and content show whether it is whole.
    auto const copy = [](int i) {
        return std::vector<std::uint8_t>(100'000 + i, static_cast<std::uint8_t>(i));
    };
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        // Each child writes and commits on its own, racing the parent's threads for the same
        // names.
        pid_t const pid = ::fork();
        // The child leaves through _exit so no gtest or parent state is torn down twice; status 1
        // means a short write, 2 any exception.
        if (pid == 0) {
            try {
                OutputFile out{dir.path(), 0644};
                auto const data = copy(THREADS + p);
                bool const ok = support::write_all(out.fd(), data);
                out.commit("photo.jpg");
                ::_exit(ok ? 0 : 1);
            } catch (...) {
                ::_exit(2);
            }
        }
        children.push_back(pid);
    }
    {
        // jthreads join when this block closes, so every thread's commit has finished before the
        // children are reaped and the folder listed.
        std::vector<std::jthread> workers;
        for (int i = 0; i < THREADS; ++i) {
            workers.emplace_back([&, i] {
                OutputFile out{dir.path(), 0644};
                put(out, copy(i));
                out.commit("photo.jpg");
            });
        }
    }
    for (auto const pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto const names = listing(dir.path());
    // 8 threads plus 4 processes must give exactly 12 files: none lost to a collision and nothing
    // left under a temporary name.
    ASSERT_EQ(names.size(), std::size_t{THREADS + PROCESSES});
    std::set<int> seen;
    for (auto const& name : names) {
        auto const data = fixtures::read_all(dir.path() / name);
        ASSERT_FALSE(data.empty());
        int const i = data[0];
        EXPECT_EQ(data, copy(i)) << name;
        seen.insert(i);
    }
    // Twelve files with twelve distinct first bytes means every writer's copy survived once and
    // none replaced another.
    EXPECT_EQ(seen.size(), std::size_t{THREADS + PROCESSES});
}

// original is the mode passed to OutputFile, umask is set while the file is made, and copy holds
// the permission bits expected on the result.
struct ModeCase {
    std::string_view label;
    mode_t original, umask, copy;
};
class CopyMode : public testing::TestWithParam<ModeCase> {};

TEST_P(CopyMode, GetsAtMostTheOriginalsBits)
{
    auto const& c = GetParam();
    auto const dir = fixtures::temp_dir();
    // umask is process-wide, so it is set only around the OutputFile and restored before the
    // checks.
    mode_t const old = ::umask(c.umask);
    fs::path path;
    {
        OutputFile out{dir.path(), c.original};
        put(out, {1});
        path = out.commit("a.txt");
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and set-id bits and drops the file type; the cases
    // expect the original's bits less the umask with execute and set-id removed, so 04755 under
    // 022 gives 0644.
    EXPECT_EQ(st.st_mode & 07777, c.copy);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Modes, CopyMode, testing::Values(
    ModeCase{"Private", 0600, 022, 0600},
    ModeCase{"Shared", 0644, 022, 0644},
    ModeCase{"UmaskStillApplies", 0666, 077, 0600},
    ModeCase{"ReadOnlyStaysReadOnly", 0400, 022, 0400},
    ModeCase{"NoExecutableOrSpecialBits", 04755, 022, 0644}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(OutputFile, LongNamesAreShortenedAtACharacterBoundary)
{
    auto const dir = fixtures::temp_dir();
    std::string stem;
    // 123 two-byte characters make a 246-byte stem; with " (clean).jpg" added that is 258 bytes,
    // over the 255-byte name limit, so commit must shorten the stem.
    while (stem.size() < 246) {
        stem += "\xC3\xA9";  // é, two bytes
    }
    for (int n = 1; n <= 2; ++n) {
        OutputFile out{dir.path(), 0644};
        put(out, {1});
        auto const name = out.commit(stem + ".jpg").filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(name.ends_with(n == 1 ? " (clean).jpg" : " (clean 2).jpg")) << name;
        // kept is the stem part of the chosen name, everything before the " (clean" suffix.
        auto const kept = name.substr(0, name.find(" (clean"));
        // Every character is two bytes, so an odd kept length would mean the cut fell inside one.
        EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
        // rfind at position 0 checks that the kept part is a prefix of the original stem, not some
        // other shortening.
        EXPECT_EQ(stem.rfind(kept, 0), 0u);
    }
}

TEST(OutputFile, MissingFolderFailsWithTheSystemReason)
{
    auto const dir = fixtures::temp_dir();
    try {
        // Opening in a folder that does not exist must throw from the constructor with the
        // system's reason.
        OutputFile out{dir.path() / "missing", 0644};
        FAIL() << "no error";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code().message(), "No such file or directory");
    }
}

}  // namespace
}  // namespace korvello::app
