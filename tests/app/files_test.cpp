// The host's promises about files, tried from outside: a cleaner killed at any moment leaves
// nothing behind, a full disk gets the save sentence, and odd inputs fail alone.
#include "app/api.h"

#include "fixtures/fakes.h"
#include "fixtures/formats.h"
#include "fixtures/images.h"
#include "fixtures/office.h"
#include "fixtures/pdfs.h"
#include "fixtures/scoped.h"
#include "fixtures/videos.h"
#include "metadata/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string const UNSUPPORTED = fixtures::unsupported_sentence();

std::set<std::string> listing(fs::path const& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(dir, ec)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

pid_t start_cleaner(fs::path const& file)
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::execl(KORVELLO_CLEAN_BINARY, "korvello-clean", file.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

// A file to clean under hard conditions, made in code.
struct HardCase {
    std::string_view label;
    std::string name;
    std::function<fixtures::Bytes()> make;
    bool needs_ffmpeg;
};
class KilledCleaner : public testing::TestWithParam<HardCase> {};

// Killed at several moments, from before the tools start to the last bytes of the copy.
TEST_P(KilledCleaner, LeavesNoCopyNoScratchAndNoTool)
{
    auto const& c = GetParam();
    if (c.needs_ffmpeg && !fixtures::have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto const dir = fixtures::temp_dir();
    auto const source = dir.path() / c.name;
    fixtures::write_file(source, c.make());
    auto const shm_before = listing("/dev/shm");
    for (auto const delay : {0ms, 20ms, 60ms, 150ms, 300ms, 600ms}) {
        SCOPED_TRACE(delay.count());
        pid_t const pid = start_cleaner(source);
        std::this_thread::sleep_for(delay);
        auto const tools = fixtures::children_of(pid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::this_thread::sleep_for(1s);
        for (auto const tool : tools) {
            EXPECT_FALSE(fixtures::running(tool)) << "tool " << tool << " outlived the cleaner";
        }
        auto names = listing(dir.path());
        names.erase(c.name);
        // A run that finished before the kill made a whole copy; no other name may appear.
        for (auto const& name : names) {
            EXPECT_THAT(name, testing::HasSubstr(" (clean")) << "scratch left: " << name;
            fs::remove(dir.path() / name);
        }
        for (auto const& name : listing("/dev/shm")) {
            EXPECT_TRUE(shm_before.count(name)) << "left in /dev/shm: " << name;
        }
    }
}

fixtures::Bytes long_clip()
{
    return fixtures::make_media({"-f", "lavfi", "-i", "testsrc=size=640x480:rate=30:duration=60",
                                 "-c:v", "mpeg4", "-q:v", "2", "-metadata", "title=Garden"},
                                "mp4");
}

fixtures::Bytes large_png()
{
    std::vector<std::uint8_t> noise(3000 * 2000);
    std::uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return fixtures::grey_png(3000, 2000, noise);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Moments, KilledCleaner, testing::Values(
    HardCase{"Video", "clip.mp4", long_clip, true},
    HardCase{"LargeImage", "noise.png", large_png, false}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// A file whose cleaning is long, and the signal that interrupts it.
struct InterruptCase {
    std::string_view label;
    std::string name;
    std::function<fixtures::Bytes()> make;
    bool slow_tools;  // ffprobe and ffmpeg stand-ins, the copy taking a minute
    int signal;
};
class InterruptedCleaner : public testing::TestWithParam<InterruptCase> {};

// Ctrl-C or a polite kill in the middle of a file: the process ends by that signal within
// two seconds, with no copy, nothing in /dev/shm and no tool left running.
TEST_P(InterruptedCleaner, EndsWithinTwoSecondsLeavingNothing)
{
    auto const& c = GetParam();
    auto const dir = fixtures::temp_dir();
    auto const source = dir.path() / c.name;
    fixtures::write_file(source, c.make());
    auto const bin = fixtures::temp_dir();
    fixtures::write_script(bin.path() / "ffprobe",
                           "echo '{\"streams\":[{\"codec_type\":\"video\"}],"
                           "\"format\":{\"duration\":\"60.0\"}}'");
    fixtures::write_script(bin.path() / "ffmpeg", "sleep 60");
    auto const shm_before = listing("/dev/shm");
    std::optional<fixtures::ScopedEnv> path;
    if (c.slow_tools) {
        path.emplace("PATH", bin.path().string());
    }
    pid_t const pid = start_cleaner(source);
    path.reset();
    std::vector<pid_t> tools;
    for (int i = 0; i < 100 && (i < 3 || (c.slow_tools && tools.empty())); ++i) {
        std::this_thread::sleep_for(100ms);  // well into the work, or into the copy
        tools = fixtures::children_of(pid);
    }
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the file was done before the signal";
    ::kill(pid, c.signal);
    auto const sent = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - sent < 10s) {
        std::this_thread::sleep_for(10ms);
    }
    auto const took = std::chrono::steady_clock::now() - sent;
    if (!WIFSIGNALED(status) && !WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    std::this_thread::sleep_for(100ms);  // a tool killed with us is reaped by init
    for (auto const tool : tools) {
        EXPECT_FALSE(fixtures::running(tool)) << "tool " << tool << " outlived the cleaner";
    }
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{c.name});
    for (auto const& name : listing("/dev/shm")) {
        EXPECT_TRUE(shm_before.count(name)) << "left in /dev/shm: " << name;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Signals, InterruptedCleaner, testing::Values(
    // The most entries a package may have: seconds of directory work and copying.
    InterruptCase{"PackageOfMostEntriesOnSigint", "parts.docx",
                  [] { return fixtures::many_entries(65534); }, false, SIGINT},
    InterruptCase{"PackageOfMostEntriesOnSigterm", "parts.docx",
                  [] { return fixtures::many_entries(65534); }, false, SIGTERM},
    InterruptCase{"LongVideoOnSigint", "long.mp4",
                  [] { return fixtures::Bytes{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0}; },
                  true, SIGINT}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// The test runs in a child with a mount namespace of its own, where a tiny tmpfs is the
// destination; the child reports the result's error, or "skip" without the privilege.
std::string clean_into_full_disk(fs::path const& source)
{
    return fixtures::in_child([&]() -> std::string {
        uid_t const uid = ::geteuid();
        gid_t const gid = ::getegid();
        if (uid != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                return "skip";
            }
            std::ofstream{"/proc/self/setgroups"} << "deny";
            std::ofstream{"/proc/self/uid_map"} << "0 " << uid << " 1";
            std::ofstream{"/proc/self/gid_map"} << "0 " << gid << " 1";
        } else if (::unshare(CLONE_NEWNS) != 0) {
            return "skip";
        }
        auto const mnt = source.parent_path() / "small";
        fs::create_directory(mnt);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return "skip";
        }
        fixtures::FakeDesktop desktop;
        fixtures::FakeHttp http;
        Api api{desktop, http};
        auto const result = api._do_path(source, mnt);
        auto const left = listing(mnt);
        ::umount(mnt.c_str());
        return result.error + "|" + std::to_string(left.size());
    });
}

class DiskFull : public testing::TestWithParam<HardCase> {};

TEST_P(DiskFull, GetsTheSaveSentenceAndLeavesNothing)
{
    auto const& c = GetParam();
    if (c.needs_ffmpeg && !fixtures::have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto const dir = fixtures::temp_dir();
    auto const source = dir.path() / c.name;
    fixtures::write_file(source, c.make());
    auto const outcome = clean_into_full_disk(source);
    if (outcome == "skip") {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    EXPECT_EQ(outcome, "Could not save the cleaned file: No space left on device|0");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Families, DiskFull, testing::Values(
    HardCase{"Image", "noise.png", large_png, false},
    HardCase{"Video", "clip.mp4", long_clip, true}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// The command-line cleaner run on `args` (each quoted for the shell): the lines it wrote to
// standard output and standard error, and its exit status.
struct CleanerRun {
    bool started = false;
    std::vector<std::string> lines, errors;
    int status = -1;
};
CleanerRun run_cleaner(std::vector<std::string> const& args)
{
    auto const errors = fixtures::temp_dir();
    std::string command = KORVELLO_CLEAN_BINARY;
    for (auto const& arg : args) {
        command += " '" + arg + "'";
    }
    command += " 2>'" + (errors.path() / "stderr").string() + "'";
    CleanerRun run;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) {
        return run;
    }
    run.started = true;
    char line[4096];
    bool whole = true;  // a line longer than the buffer comes in pieces
    while (std::fgets(line, sizeof line, out)) {
        if (whole) {
            run.lines.emplace_back(line);
        } else {
            run.lines.back() += line;
        }
        whole = run.lines.back().ends_with('\n');
    }
    run.status = WEXITSTATUS(::pclose(out));
    std::ifstream err{errors.path() / "stderr"};
    for (std::string text; std::getline(err, text);) {
        run.errors.push_back(text + "\n");
    }
    return run;
}

class Batch : public testing::Test {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fixtures::FakeHttp http_;
    Api api_{desktop_, http_};

    // Two photos, a 64 GB sparse file, an unreadable file and a folder, in that order.
    std::vector<fs::path> mixed()
    {
        auto const& d = dir_.path();
        fixtures::write_file(d / "one.jpg", fixtures::dirty_jpeg());
        fixtures::write_file(d / "huge.jpg", {});
        fs::resize_file(d / "huge.jpg", std::uintmax_t{64} << 30);
        fixtures::write_file(d / "two.png", fixtures::dirty_png());
        fixtures::write_file(d / "locked.pdf", fixtures::bytes("secret"));
        fs::permissions(d / "locked.pdf", fs::perms::none);
        fs::create_directory(d / "folder.jpg");
        return {d / "one.jpg", d / "huge.jpg", d / "two.png", d / "locked.pdf", d / "folder.jpg"};
    }
    // Root reads any file: the locked one then fails for what it holds.
    static std::string locked_error()
    {
        return ::geteuid() == 0 ? "Could not read this PDF (it may be encrypted or corrupt)."
                                : "Permission denied";
    }
};

TEST_F(Batch, MixedPickCleansThePhotosAndGivesTheRestTheirSentences)
{
    desktop_.picked = mixed();
    auto const reply = api_.pick_clean();
    auto const& results = reply.at("results");
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].at("out"), (dir_.path() / "one (clean).jpg").string());
    EXPECT_EQ(results[1], (nlohmann::json{{"name", "huge.jpg"},
                                          {"error", "Image is too large to process safely."}}));
    EXPECT_EQ(results[2].at("out"), (dir_.path() / "two (clean).png").string());
    EXPECT_EQ(results[3].at("error"), locked_error());
    // A folder means what a dropped one means; this one holds nothing to clean.
    EXPECT_EQ(results[4], (nlohmann::json{{"name", "folder.jpg"},
                                          {"note", "Nothing in this folder to clean."}}));
    EXPECT_EQ(reply.at("skipped"),
              (nlohmann::json{{"copies", 0}, {"unsupported", 0}, {"links", 0}}));
}

TEST_F(Batch, MixedCommandLinePrintsEveryLineAndExitsOne)
{
    std::vector<std::string> args;
    for (auto const& f : mixed()) {
        args.push_back(f.string());
    }
    auto const [started, lines, errors, status] = run_cleaner(args);
    ASSERT_TRUE(started);
    EXPECT_EQ(status, 1);
    // The folder stands for the files under it: none. Failures are error lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::StartsWith("one.jpg -> "));
    EXPECT_THAT(lines[1], testing::StartsWith("two.png -> "));
    EXPECT_EQ(errors, (std::vector<std::string>{"huge.jpg: Image is too large to process safely.\n",
                                                "locked.pdf: " + locked_error() + "\n"}));
}

// A holiday folder: photos at two depths, the copies of an earlier run, a text file, a
// hidden folder, an empty folder and a link to a photo.
fs::path holiday(fs::path const& root)
{
    auto const top = root / "Holiday";
    fs::create_directories(top / "day 2");
    fs::create_directories(top / ".thumbnails");
    fs::create_directories(top / "empty");
    fixtures::write_file(top / "beach.jpg", fixtures::dirty_jpeg());
    fixtures::write_file(top / "day 2" / "hills.png", fixtures::dirty_png());
    fixtures::write_file(top / "noname", fixtures::dirty_jpeg());  // found by its bytes
    fixtures::write_file(top / "beach (clean).jpg", fixtures::dirty_jpeg());
    fixtures::write_file(top / "day 2" / "hills (clean 2).png", fixtures::dirty_png());
    fixtures::write_file(top / "notes.txt", fixtures::bytes("packing list"));
    fixtures::write_file(top / ".thumbnails" / "beach.jpg", fixtures::dirty_jpeg());
    fs::create_symlink(top / "beach.jpg", top / "link.jpg");
    return top;
}

TEST(CleanCopyName, IsTheCleanerRuleAndNothingElse)
{
    for (auto const* copy : {"a (clean).jpg", "a (clean 2).jpg", "a.tar (clean 17).gz",
                             "a (clean 3).tar.gz", "README (clean)", " (clean).bashrc"}) {
        EXPECT_TRUE(is_clean_copy(copy)) << copy;
    }
    for (auto const* original : {"a.jpg", "a (clean 0).jpg", "a (clean x).jpg", "a (clean ).jpg",
                                 "a (cleaner).jpg", "clean.jpg", "a (clean)b.jpg"}) {
        EXPECT_FALSE(is_clean_copy(original)) << original;
    }
}

TEST_F(Batch, AFolderArgumentCleansItsFilesAndSkipsTheCopies)
{
    auto const top = holiday(dir_.path());
    auto const [started, lines, errors, status] = run_cleaner({"-j", "2", top.string()});
    ASSERT_TRUE(started);
    EXPECT_EQ(status, 0);
    // The copies of an earlier run, the text file and the link are left alone, and counted.
    EXPECT_EQ(errors, std::vector<std::string>{"2 skipped: look like earlier copies; 1 skipped: "
                                               "not a supported type; 1 skipped: links, which "
                                               "are not followed\n"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0],
                testing::StartsWith("beach.jpg -> " + (top / "beach (clean 2).jpg").string()));
    EXPECT_THAT(lines[1], testing::StartsWith("hills.png -> " +
                                              (top / "day 2" / "hills (clean).png").string()));
    EXPECT_THAT(lines[2], testing::StartsWith("noname -> " + (top / "noname (clean)").string()));
    EXPECT_EQ(listing(top / ".thumbnails"), std::set<std::string>{"beach.jpg"});
    EXPECT_TRUE(listing(top / "empty").empty());
}

// Each family words "nothing found" its own way for the page; the command line says one thing.
TEST_F(Batch, CommandLineSaysAlreadyCleanAlikeForEveryFamily)
{
    std::vector<std::string> args;
    for (auto const& [name, data] : std::vector<std::pair<std::string, fixtures::Bytes>>{
             {"plain.png", fixtures::grey_png(2, 2, {0, 85, 170, 255})},
             {"plain.pdf", fixtures::make_pdf({})},
             {"plain.xlsx", fixtures::zip_archive(fixtures::xlsx_entries())}}) {
        fixtures::write_file(dir_.path() / name, data);
        args.push_back((dir_.path() / name).string());
    }
    auto const [started, lines, errors, status] = run_cleaner(args);
    ASSERT_TRUE(started);
    EXPECT_EQ(status, 0);
    EXPECT_THAT(errors, testing::IsEmpty());
    ASSERT_EQ(lines.size(), args.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const name = fs::path{args[i]}.filename().string();
        auto const copy = fs::path{args[i]}.replace_filename(
            fs::path{name}.stem().string() + " (clean)" + fs::path{name}.extension().string());
        EXPECT_EQ(lines[i], name + " -> " + copy.string() + " (already clean)\n");
    }
}

TEST_F(Batch, UnsupportedFileGetsTheSentenceListingEveryFormat)
{
    fixtures::write_file(dir_.path() / "notes.txt", fixtures::bytes("packing list"));
    auto const [started, lines, errors, status] =
        run_cleaner({(dir_.path() / "notes.txt").string()});
    ASSERT_TRUE(started);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(lines, testing::IsEmpty());
    EXPECT_THAT(errors, testing::ElementsAre("notes.txt: " + UNSUPPORTED + "\n"));
}

// A folder holding a dirty file of every extension the engine cleans is cleaned file for file
// as the same files named one by one: nothing is left out for being reached only by its bytes.
TEST_F(Batch, AFolderOfEveryKindIsCleanedAsItsFilesNamedOneByOne)
{
    bool const ffmpeg = fixtures::have_ffmpeg();
    std::vector<std::string> names;
    for (auto const& format : metadata::file_formats()) {
        if ((format.family == metadata::Family::Video ||
             format.family == metadata::Family::Audio) &&
            !ffmpeg) {
            continue;
        }
        for (auto const ext : metadata::split_words(format.exts)) {
            auto const data = fixtures::dirty_file(format, ext);
            ASSERT_FALSE(data.empty()) << "no fixture for ." << ext;
            // A compressor's own extension names an archive only after ".tar".
            bool const compressor = format.shown == "tar." + std::string{ext};
            names.push_back("sample." + std::string{compressor ? format.shown : ext});
            for (auto const* folder : {"folder", "named"}) {
                fs::create_directories(dir_.path() / folder);
                fixtures::write_file(dir_.path() / folder / names.back(), data);
            }
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> one_by_one;
    for (auto const& name : names) {
        one_by_one.push_back((dir_.path() / "named" / name).string());
    }
    auto const folder = run_cleaner({(dir_.path() / "folder").string()});
    auto const named = run_cleaner(one_by_one);
    ASSERT_TRUE(folder.started && named.started);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(folder.status, 0);
    ASSERT_EQ(named.lines.size(), names.size());
    auto const same_folder = [&](std::string line) {
        auto const from = (dir_.path() / "folder").string();
        auto const at = line.find(from);
        return at == std::string::npos ? line
                                       : line.replace(at, from.size(), (dir_.path() / "named"));
    };
    std::vector<std::string> from_folder;
    std::transform(folder.lines.begin(), folder.lines.end(), std::back_inserter(from_folder),
                   same_folder);
    EXPECT_EQ(from_folder, named.lines);
}

// Every entry under `top` with its bytes (a link as its target), to tell that nothing moved.
std::map<std::string, std::string> snapshot(fs::path const& top)
{
    std::map<std::string, std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(top)) {
        auto const name = fs::relative(entry.path(), top).string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::ifstream in{entry.path(), std::ios::binary};
            entries[name] = std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            entries[name] = "(folder)";
        }
    }
    return entries;
}

TEST_F(Batch, ShowPrintsWhatAFolderHoldsAndLeavesItByteForByte)
{
    auto const top = holiday(dir_.path());
    fixtures::write_file(top / "report.docx", fixtures::marked_docx());
    auto const before = snapshot(top);
    auto const run = run_cleaner({"--show", top.string()});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(snapshot(top), before);
    auto const printed = std::accumulate(run.lines.begin(), run.lines.end(), std::string{});
    EXPECT_THAT(printed, testing::HasSubstr("report.docx: "));
    EXPECT_THAT(printed, testing::HasSubstr(std::string("  people: Comment author: ") +
                                            fixtures::OFFICE_MARKER));
    EXPECT_THAT(printed, testing::Not(testing::HasSubstr(" -> ")));

    auto const json = run_cleaner({"--show", "--json", top.string()});
    EXPECT_EQ(snapshot(top), before);
    auto const reply =
        nlohmann::json::parse(std::accumulate(json.lines.begin(), json.lines.end(), std::string{}));
    ASSERT_FALSE(reply["results"].empty());
    for (auto const& record : reply["results"]) {
        EXPECT_FALSE(record.contains("out")) << record.dump();
        EXPECT_FALSE(record.contains("out_bytes"));
        EXPECT_TRUE(record["found"].is_array());
    }
}

// A copy that still holds what the original did is discarded, and its row says what was left.
TEST_F(Batch, ACopyThatFailsItsCheckIsNotSaved)
{
    auto const photo = dir_.path() / "photo.jpg";
    auto const original = fixtures::marked_photo();
    fixtures::write_file(photo, original);
    metadata::_set_copy_hook([&](std::string_view, int out) {
        // A cleaner that left everything where it was.
        EXPECT_EQ(::ftruncate(out, 0), 0);
        EXPECT_EQ(::pwrite(out, original.data(), original.size(), 0),
                  static_cast<ssize_t>(original.size()));
    });
    auto const result = api_._do_path(photo);
    metadata::_set_copy_hook({});
    EXPECT_THAT(result.error, testing::StartsWith("The copy still held EXIF ("));
    EXPECT_THAT(result.error, testing::EndsWith("; it was not saved."));
    EXPECT_EQ(listing(dir_.path()), std::set<std::string>{"photo.jpg"});
    EXPECT_TRUE(api_._do_path(photo).error.empty());  // and without the fault it is saved
}

// -v prints each cleaned file's findings under its line; --json carries them as records.
TEST_F(Batch, VerboseAndJsonCarryTheFindings)
{
    auto const photo = dir_.path() / "report.docx";
    fixtures::write_file(photo, fixtures::marked_docx());
    auto const verbose = run_cleaner({"-v", photo.string()});
    ASSERT_TRUE(verbose.started);
    ASSERT_GT(verbose.lines.size(), 1u);
    EXPECT_THAT(verbose.lines[0], testing::StartsWith("report.docx -> "));
    EXPECT_THAT(verbose.lines,
                testing::Contains(testing::StartsWith("  people: Comment author: ")));
    auto const json = run_cleaner({"--json", photo.string()});
    auto const record = nlohmann::json::parse(std::accumulate(json.lines.begin(), json.lines.end(),
                                                              std::string{}))["results"]
                            .at(0);
    ASSERT_TRUE(record.contains("out"));
    bool named = false;
    for (auto const& f : record["found"]) {
        EXPECT_TRUE(f.contains("label") && f.contains("group") && f.contains("name") &&
                    f.contains("value"));
        named = named ||
                (f["group"] == "people" &&
                 f["value"].get<std::string>().find(fixtures::OFFICE_MARKER) != std::string::npos);
    }
    EXPECT_TRUE(named);
}

TEST_F(Batch, ADroppedFolderIsCleanedIntoItsOwnCleanFolderInDownloads)
{
    desktop_.downloads = dir_.path() / "Downloads";
    auto const top = holiday(dir_.path());
    fs::create_directories(desktop_.downloads / "Holiday (clean)");  // an earlier drop
    auto const reply = api_.clean_dropped_file(top);
    auto const target = desktop_.downloads / "Holiday (clean 2)";
    EXPECT_EQ(reply.at("skipped"),
              (nlohmann::json{{"copies", 2}, {"unsupported", 1}, {"links", 1}}));
    auto const& results = reply.at("results");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].at("out"), (target / "beach (clean).jpg").string());
    EXPECT_EQ(results[1].at("out"), (target / "day 2" / "hills (clean).png").string());
    EXPECT_EQ(results[2].at("out"), (target / "noname (clean)").string());
    EXPECT_EQ(listing(target),
              (std::set<std::string>{"beach (clean).jpg", "day 2", "noname (clean)"}));
    // A folder with nothing to clean gets a row that says so, and no empty copy of itself.
    auto const empty = api_.clean_dropped_file(top / "empty");
    EXPECT_EQ(empty.at("results"),
              (nlohmann::json::array(
                  {{{"name", "empty"}, {"note", "Nothing in this folder to clean."}}})));
    EXPECT_FALSE(fs::exists(desktop_.downloads / "empty (clean)"));
}

// Inputs that are no plain file answer at once; none may block or fill memory.
TEST_F(Batch, OddInputsGetTheirSentenceAtOnce)
{
    auto const fifo = dir_.path() / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (fs::path const& path : {fifo, fs::path{"/dev/zero"}, fs::path{"/dev/null"}}) {
        SCOPED_TRACE(path.string());
        auto const start = std::chrono::steady_clock::now();
        auto const result = api_._do_path(path, dir_.path());
        EXPECT_EQ(result.error, UNSUPPORTED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    auto const long_name = dir_.path() / (std::string(246, 'n') + ".jpg");  // 250 bytes
    fixtures::write_file(long_name, fixtures::dirty_jpeg());
    auto const result = api_._do_path(long_name);
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_THAT(fs::path{result.out}.filename().string(), testing::EndsWith(" (clean).jpg"));
    EXPECT_LE(fs::path{result.out}.filename().string().size(), 255u);
}

TEST_F(Batch, CallsWithMoreArgumentsThanTheOperationTakesAreRefused)
{
    EXPECT_THROW(api_.call("pick_clean", nlohmann::json::array({"x"})), std::invalid_argument);
    EXPECT_THROW(api_.call("reveal", nlohmann::json::array({"/a", "/b"})), std::invalid_argument);
    EXPECT_THROW(api_.call("clean_dropped", nlohmann::json::array({"a", "b", "c"})),
                 std::invalid_argument);
}

TEST_F(Batch, APrivateOriginalGetsAPrivateCopy)
{
    auto const photo = dir_.path() / "private.jpg";
    fixtures::write_file(photo, fixtures::dirty_jpeg());
    fs::permissions(photo, fs::perms::owner_read | fs::perms::owner_write);
    auto const result = api_._do_path(photo);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(fs::status(result.out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Batch, ADroppedFileIsCleanedFromDiskIntoDownloads)
{
    desktop_.downloads = dir_.path() / "Downloads";
    auto const photo = dir_.path() / "dropped.jpg";
    fixtures::write_file(photo, fixtures::dirty_jpeg());
    auto const reply = api_.clean_dropped_file(photo);
    EXPECT_EQ(reply["results"][0]["out"], (desktop_.downloads / "dropped (clean).jpg").string());
    EXPECT_THROW(api_.clean_dropped_file(dir_.path() / "gone.jpg"), std::runtime_error);
}

}  // namespace
}  // namespace korvello::app
