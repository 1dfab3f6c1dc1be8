/*
 * Tests startup helpers: resource_dir and _res find resources beside the program in a build tree,
 * recognised by a CMakeCache.txt there, or in the sibling share folder when installed.
 * put_first_on_path prepends a tool directory to PATH only when it exists and is given as a full
 * path, and fill_page writes the version and the update setting into the page. Changes to PATH go
 * through fixtures::ScopedEnv, so each case starts from the value it sets.
 */
#include "app/startup.h"

#include "app/version.h"
#include "fixtures/scoped.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;

TEST(ResourceDir, IsTheProgramsFolderInTheBuildTree)
{
    auto const dir = fixtures::temp_dir();
    // An empty CMakeCache.txt beside the program is enough for its own folder to count as the
    // resource folder.
    fixtures::write_file(dir.path() / "CMakeCache.txt", {});
    EXPECT_EQ(resource_dir(dir.path() / "korvello"), dir.path());
}

TEST(ResourceDir, IsTheShareFolderWhenInstalled)
{
    // No cache file exists under /opt/k/bin, so the expected answer is ../share/korvello relative
    // to the program's folder.
    EXPECT_EQ(resource_dir("/opt/k/bin/korvello"), fs::path{"/opt/k/share/korvello"});
}

// bin_exists decides whether the tool folder is created, before is PATH at the start with nullopt
// meaning unset, and after is the PATH expected afterwards.
struct PathCase {
    std::string label;
    bool bin_exists;
    std::optional<std::string> before;
    std::string after;  // "BIN" stands for the tool directory
};
class ToolPath : public testing::TestWithParam<PathCase> {};

TEST_P(ToolPath, PutsAnExistingToolDirectoryFirst)
{
    auto const& c = GetParam();
    auto const dir = fixtures::temp_dir();
    auto const bin = dir.path() / "bin";
    if (c.bin_exists) {
        fs::create_directory(bin);
    }
    fixtures::ScopedEnv path{"PATH", c.before};
    put_first_on_path(bin);
    auto expected = c.after;
    // The temporary folder's path is only known at run time, so it replaces the BIN marker here.
    if (auto const at = expected.find("BIN"); at != std::string::npos) {
        expected.replace(at, 3, bin.string());
    }
    char const* now = std::getenv("PATH");
    // An unset PATH is shown as "(unset)" so the expectation can tell it apart from an empty one.
    EXPECT_EQ(now ? std::string{now} : "(unset)", expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Start, ToolPath, testing::Values(
    PathCase{"Prefixed", true, "/usr/bin:/bin", "BIN:/usr/bin:/bin"},
    PathCase{"UnsetBecomesToolDirAlone", true, std::nullopt, "BIN"},
    PathCase{"NoToolDirLeavesPathAlone", false, "/usr/bin", "/usr/bin"},
    PathCase{"NoToolDirLeavesPathUnset", false, std::nullopt, "(unset)"}),
    [](auto const& p) { return p.param.label; });
// clang-format on

// A tool directory only counts by its full path: relative to the current directory, it
// would hand the choice of ffmpeg to whichever folder the program was started from.
TEST(ToolDirectory, UnknownOrRelativeLocationLeavesPathAlone)
{
    auto const dir = fixtures::temp_dir();
    // Both folders exist under the new current directory, so the relative paths below would
    // resolve if they were accepted.
    fs::create_directories(dir.path() / "share" / "korvello" / "bin");
    fs::create_directories(dir.path() / "bin");
    auto const cwd = fs::current_path();
    fs::current_path(dir.path());
    fixtures::ScopedEnv path{"PATH", "/usr/bin"};
    // With an empty program path _res yields an empty path, which put_first_on_path must then
    // ignore as well.
    EXPECT_EQ(_res("bin", fs::path{}), fs::path{});
    put_first_on_path(_res("bin", fs::path{}));
    put_first_on_path("bin");
    put_first_on_path("share/korvello/bin");
    // The current directory is process-wide, so it is restored before the final check and before
    // any later test runs.
    fs::current_path(cwd);
    EXPECT_STREQ(std::getenv("PATH"), "/usr/bin");
}

TEST(ToolDirectory, ResourcesFollowTheProgramsOwnFile)
{
    // The resource folder follows the program file: /opt/k/bin/korvello gives
    // /opt/k/share/korvello/bin.
    EXPECT_EQ(_res("bin", "/opt/k/bin/korvello"), fs::path{"/opt/k/share/korvello/bin"});
    EXPECT_TRUE(running_program().is_absolute());
}

TEST(FillPage, TellsThePageItsVersionAndWhetherUpdatesAreOn)
{
    std::string const v{VERSION};
    // __VERSION__ appears twice, so the expectation shows every occurrence is replaced, not just
    // the first.
    auto const html = R"(<html data-updates="__UPDATES__"><p>v__VERSION__ __VERSION__</p>)";
    EXPECT_EQ(fill_page(html, true), R"(<html data-updates="on"><p>v)" + v + " " + v + "</p>");
    EXPECT_EQ(fill_page(html, false), R"(<html data-updates="off"><p>v)" + v + " " + v + "</p>");
}

}  // namespace
}  // namespace korvello::app
