// Folder walks under attack and at their limits: a folder that changes under the walk gets
// nothing cleaned out of it, a chain deeper than the open-file limit is cleaned whole, and
// what a walk could not read or did not clean is said, one line per file.
#include "app/api.h"

#include "fixtures/fakes.h"
#include "fixtures/images.h"
#include "fixtures/pdfs.h"
#include "fixtures/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;

// Every path under `dir`, links not followed.
std::set<std::string> tree(fs::path const& dir)
{
    std::set<std::string> paths;
    for (auto const& e : fs::recursive_directory_iterator(dir)) {
        paths.insert(e.path().lexically_relative(dir).string());
    }
    return paths;
}

// One way another user who owns a shared folder redirects a walk after it listed the folder.
struct Swap {
    std::string_view label;
    std::string victim;  // the entry swapped, under shared/
    std::function<void(fs::path const& shared, fs::path const& secret)> swap;
    std::string error;
};

class WalkRace : public testing::TestWithParam<Swap> {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fixtures::FakeHttp http_;
    Api api_{desktop_, http_};
};

// The victim's private photo, with its GPS, sits outside the shared folder; the attacker
// swaps a listed entry for a way to it. Walked beside the originals and into Downloads.
TEST_P(WalkRace, CleansNothingOfTheSwappedEntryAndSaysWhy)
{
    auto const& c = GetParam();
    auto const shared = dir_.path() / "shared";
    auto const secret = dir_.path() / "private";
    fs::create_directories(shared / "album");
    fs::create_directories(secret);
    fixtures::write_file(shared / "photo.jpg", fixtures::dirty_jpeg());
    fixtures::write_file(shared / "album" / "photo.jpg", fixtures::dirty_jpeg());
    fixtures::write_file(secret / "photo.jpg", fixtures::dirty_jpeg());
    fs::permissions(secret / "photo.jpg", fs::perms::owner_read | fs::perms::owner_write);
    desktop_.downloads = dir_.path() / "Downloads";
    fs::create_directories(desktop_.downloads);
    for (bool const into_downloads : {false, true}) {
        SCOPED_TRACE(into_downloads ? "into Downloads" : "beside");
        auto const shared_before = tree(shared);
        auto const secret_before = tree(secret);
        FolderWalk walk{shared, into_downloads ? std::optional{desktop_.downloads} : std::nullopt};
        c.swap(shared, secret);
        std::vector<CleanResult> rows;
        while (auto step = walk.next()) {
            if (!step->skipped) {
                rows.push_back(api_._do_walked(*step));
            }
        }
        std::vector<std::string> failed;
        std::set<std::string> expected;  // what the run may add: the one good copy
        for (auto const& row : rows) {
            if (!row.error.empty()) {
                failed.push_back(row.name + ": " + row.error);
                continue;
            }
            for (fs::path p = row.out; p != desktop_.downloads && p.parent_path() != shared;
                 p = p.parent_path()) {
                expected.insert(p.lexically_relative(dir_.path()).string());
            }
            if (!into_downloads) {
                expected.insert(fs::path{row.out}.lexically_relative(dir_.path()).string());
            }
        }
        EXPECT_EQ(failed, std::vector<std::string>{c.victim + ": " + c.error});
        EXPECT_EQ(rows.size(), 2u);
        std::set<std::string> made;
        for (auto const& p : tree(shared)) {
            if (!shared_before.count(p)) {
                made.insert("shared/" + p);
            }
        }
        for (auto const& p : tree(desktop_.downloads)) {
            made.insert("Downloads/" + p);
        }
        EXPECT_EQ(made, expected);
        EXPECT_EQ(tree(secret), secret_before);
        for (auto const& row : rows) {
            if (row.error.empty()) {
                fs::remove(row.out);
            }
        }
        std::error_code ec;
        fs::remove_all(walk.copy_root(), ec);
        // Back as it was, for the next mode.
        fs::remove_all(shared / c.victim);
        fs::create_directories(shared / "album");
        fixtures::write_file(shared / "album" / "photo.jpg", fixtures::dirty_jpeg());
        fixtures::write_file(shared / "photo.jpg", fixtures::dirty_jpeg());
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Swaps, WalkRace, testing::Values(
    Swap{"FileForALink", "photo.jpg", [](fs::path const& shared, fs::path const& secret) {
            fs::remove(shared / "photo.jpg");
            fs::create_symlink(secret / "photo.jpg", shared / "photo.jpg");
        }, "This file was replaced by a link while its folder was being cleaned, so it was left "
           "alone."},
    Swap{"FileForAnotherFile", "photo.jpg", [](fs::path const& shared, fs::path const&) {
            fixtures::write_file(shared / "other", fixtures::dirty_jpeg());
            fs::rename(shared / "other", shared / "photo.jpg");
        }, "This file was replaced while its folder was being cleaned, so it was left alone."},
    Swap{"FolderForALink", "album", [](fs::path const& shared, fs::path const& secret) {
            fs::remove_all(shared / "album");
            fs::create_directory_symlink(secret, shared / "album");
        }, "This folder was replaced while it was being cleaned, so it was left alone."}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// A chain of `depth` folders named "d" under `top`, with a photo in every `every`th one,
// made through descriptors: its paths are longer than any path the system takes.
void make_chain(fs::path const& top, int depth, int every)
{
    fs::create_directories(top);
    auto const photo = fixtures::dirty_jpeg();
    support::Fd fd{::open(top.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int level = 1; level <= depth; ++level) {
        ASSERT_EQ(::mkdirat(fd.get(), "d", 0755), 0);
        fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(fd);
        if (level % every == 0) {
            support::Fd out{::openat(fd.get(), "p.jpg", O_WRONLY | O_CREAT | O_EXCL, 0644)};
            ASSERT_TRUE(support::write_all(out.get(), photo));
        }
    }
}

// Removes a chain of folders "d" that no path can reach whole: down to its end, then back up
// through "..", each level emptied of its files and then of the folder below.
void remove_chain(fs::path const& top)
{
    support::Fd fd{::open(top.c_str(), O_RDONLY | O_DIRECTORY)};
    int depth = 0;
    for (int below; (below = ::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) >= 0;) {
        fd.reset(below);
        ++depth;
    }
    for (;; --depth) {
        DIR* const dir = ::fdopendir(::dup(fd.get()));
        ASSERT_NE(dir, nullptr);
        while (auto const* e = ::readdir(dir)) {
            std::string_view const name = e->d_name;
            if (name != "." && name != ".." && name != "d") {
                ::unlinkat(fd.get(), e->d_name, 0);
            }
        }
        ::closedir(dir);
        if (depth == 0) {
            break;
        }
        fd.reset(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY));
        ASSERT_EQ(::unlinkat(fd.get(), "d", AT_REMOVEDIR), 0);
    }
    fd.reset();
    fs::remove(top);
}

// What a walk of `root` counts as earlier copies: the copies a run made, wherever they are.
std::size_t copies_under(fs::path const& root)
{
    FolderWalk walk{root};
    while (walk.next()) {
    }
    return walk.skipped().copies;
}

// A command run in a child with at most `files` descriptors open: its standard output,
// standard error and exit status.
struct Run {
    std::string out, err;
    int status = -1;
};
Run run_limited(std::vector<std::string> args, rlim_t files = 1024)
{
    auto const dir = fixtures::temp_dir();
    auto const out = dir.path() / "out";
    auto const err = dir.path() / "err";
    pid_t const pid = ::fork();
    if (pid == 0) {
        rlimit const limit{files, files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        int const o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ostringstream o, e;
    o << std::ifstream{out}.rdbuf();
    e << std::ifstream{err}.rdbuf();
    return {o.str(), e.str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class DeepFolders : public testing::Test {
  protected:
    void SetUp() override { make_chain(top_, 3000, 15); }
    void TearDown() override { remove_chain(top_); }

    support::ScratchDir dir_ = fixtures::temp_dir();
    fs::path top_ = dir_.path() / "chain";
};

TEST_F(DeepFolders, TheCommandLineCleansAChainDeeperThanItsOpenFileLimit)
{
    auto const run = run_limited({KORVELLO_CLEAN_BINARY, "-j", "4", top_.string()}, 1024);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto const lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 200u);
    for (auto const& line : lines) {
        ASSERT_THAT(line, testing::StartsWith("p.jpg -> " + top_.string() + "/d/"));
    }
    EXPECT_EQ(copies_under(top_), 200u);
}

TEST_F(DeepFolders, ADroppedChainIsCopiedWholeWithFewDescriptors)
{
    auto const downloads = dir_.path() / "Downloads";
    auto const text = fixtures::in_child([&] {
        rlimit const limit{128, 128};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        fixtures::FakeDesktop desktop;
        desktop.downloads = downloads;
        fixtures::FakeHttp http;
        support::WorkerPool pool{4};
        Api api{desktop, http, UpdateSource{}, pool};
        auto const reply = api.clean_dropped_file(top_);
        std::size_t cleaned = 0;
        std::string failed;
        for (auto const& row : reply.at("results")) {
            if (row.contains("error")) {
                failed += row.dump() + "\n";
            } else {
                ++cleaned;
            }
        }
        return std::to_string(cleaned) + "\n" + failed;
    });
    EXPECT_EQ(text, "200\n");
    EXPECT_EQ(copies_under(downloads / "chain (clean)"), 200u);
    remove_chain(downloads / "chain (clean)");
}

// Deeper than the walk keeps open, the way back up goes through "..": a folder moved meanwhile
// would lead it out of the walked folder, so the walk stops there and says so.
TEST(FolderWalkDepth, AFolderMovedDuringTheWalkEndsItWithAFailedRow)
{
    auto const dir = fixtures::temp_dir();
    auto const top = dir.path() / "chain";
    int const depth = 40;
    make_chain(top, depth, 1);
    FolderWalk walk{top};
    auto const first = walk.next();  // the deepest photo: every level is entered
    ASSERT_TRUE(first && first->file);
    fs::rename(top / "d" / "d" / "d" / "d" / "d", dir.path() / "moved");
    std::vector<std::string> failed;
    int files = 1;
    while (auto step = walk.next()) {
        if (step->file) {
            ++files;
            EXPECT_TRUE(failed.empty()) << "a file after the failure";
        } else {
            failed.push_back(step->name + ": " + step->error);
        }
    }
    EXPECT_EQ(failed, std::vector<std::string>{"d: This folder was moved while it was being "
                                               "cleaned, so the rest of it was left alone."});
    EXPECT_EQ(files, depth - 4);  // the photos of the moved folders; none of the four above
    fs::rename(dir.path() / "moved", top / "d" / "d" / "d" / "d" / "d");
}

class CleanerOutput : public testing::Test {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
};

// Names that would break a line or hide what follows, and a PDF whose Info key carries
// terminal escapes that erase the line before it.
TEST_F(CleanerOutput, EveryFileIsOneLineAndTheJsonIsValid)
{
    auto const odd_folder = [&](fs::path const& top) {
        fs::create_directories(top);
        fixtures::write_file(top / "bad\xff.png", fixtures::dirty_png());
        fixtures::write_file(top / "two\nlines.jpg", fixtures::dirty_jpeg());
        fixtures::write_file(top / "\u202egpj.exe.jpg", fixtures::dirty_jpeg());
        fixtures::write_file(top / "evil.pdf",
                             fixtures::make_pdf({.info = {{"/Gone\r\x1b[2K\x1b[1A", "(x)"}}}));
        fixtures::write_file(top / "broken\x1b[2K.pdf", fixtures::bytes("%PDF-1.4 not really"));
        return top;
    };
    auto const top = odd_folder(dir_.path() / "odd");
    auto const text = run_limited({KORVELLO_CLEAN_BINARY, top.string()});
    EXPECT_EQ(text.status, 1);
    auto const t = top.string();
    EXPECT_THAT(
        lines_of(text.out),
        testing::ElementsAre(
            testing::StartsWith("bad\\xff.png -> " + t + "/bad\\xff (clean).png: EXIF"),
            "evil.pdf -> " + t + "/evil (clean).pdf: Gone\\r\\x1b[2K\\x1b[1A",
            testing::StartsWith("two\\nlines.jpg -> " + t + "/two\\nlines (clean).jpg: "),
            testing::StartsWith("\\u202egpj.exe.jpg -> " + t + "/\\u202egpj.exe (clean).jpg: ")));
    EXPECT_EQ(lines_of(text.err),
              std::vector<std::string>{
                  "broken\\x1b[2K.pdf: Could not read this PDF (it may be encrypted or corrupt)."});

    auto const json =
        run_limited({KORVELLO_CLEAN_BINARY, "--json", odd_folder(dir_.path() / "json").string()});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    fixtures::write_file(dir_.path() / "out.json", fixtures::bytes(json.out));
    EXPECT_EQ(
        run_limited({"python3", "-m", "json.tool", (dir_.path() / "out.json").string()}).status, 0);
    auto const results = nlohmann::json::parse(json.out).at("results");
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].at("name"), "bad\xef\xbf\xbd.png");
    // out_bytes is the copy's real path, byte for byte.
    for (auto const& row : results) {
        if (!row.contains("out")) {
            continue;
        }
        std::string path;
        auto const hex = row.at("out_bytes").get<std::string>();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
    }
}

// Run as another user where we are root, so that an unreadable folder is unreadable.
TEST_F(CleanerOutput, AFolderThatCannotBeReadGetsAFailedLine)
{
    auto const top = dir_.path() / "shared";
    fs::create_directories(top / "locked");
    fixtures::write_file(top / "a.jpg", fixtures::dirty_jpeg());
    fixtures::write_file(top / "locked" / "b.jpg", fixtures::dirty_jpeg());
    std::vector<std::string> command;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "setpriv is not installed";
        }
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
        for (auto const& p : {top, top / "locked", top / "a.jpg", top / "locked" / "b.jpg"}) {
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
        command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    fs::permissions(top / "locked", fs::perms::none);
    command.insert(command.end(), {KORVELLO_CLEAN_BINARY, top.string()});
    auto const run = run_limited(command);
    fs::permissions(top / "locked", fs::perms::owner_all);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out).size(), 1u) << run.out;
    EXPECT_EQ(run.err, "locked: Could not read this folder: Permission denied\n");
}

TEST_F(CleanerOutput, HelpAndVersionGoToStandardOutputAndUsageErrorsToStandardError)
{
    auto const help = run_limited({KORVELLO_CLEAN_BINARY, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, testing::StartsWith("usage: korvello-clean "));
    EXPECT_EQ(help.err, "");
    auto const version = run_limited({KORVELLO_CLEAN_BINARY, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "korvello-clean " + std::string{VERSION} + "\n");
    for (auto const& wrong :
         std::vector<std::vector<std::string>>{{KORVELLO_CLEAN_BINARY},
                                               {KORVELLO_CLEAN_BINARY, "-x", "a.jpg"},
                                               {KORVELLO_CLEAN_BINARY, "-j", "0", "a.jpg"}}) {
        auto const run = run_limited(wrong);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, testing::HasSubstr("usage: korvello-clean "));
    }
}

}  // namespace
}  // namespace korvello::app
