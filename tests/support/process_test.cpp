/*
 * Tests for run_process and find_program that start real shell children and check the result
 * fields: started, timed_out, stopped, too_much_output, exit_status and the collected or handed-on
 * output. NoNewChildren records this process's children when it is constructed, so it must be
 * built before the run_process call it guards; hold() then shows whether the test left a child
 * unreaped. StopLater raises the shared stop request from another thread and lowers it in its
 * destructor, so the request lasts only for its scope. The signal test changes process-wide signal
 * settings and restores them before checking anything.
 */
#include "support/process.h"

#include "fixtures/scoped.h"
#include "support/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace korvello::support {
namespace {

using namespace std::chrono_literals;

// Our children, running or zombies.
std::set<pid_t> children()
{
    // Copied into a sorted set so that snapshots can be compared with std::includes.
    auto const found = fixtures::children_of(::getpid());
    return {found.begin(), found.end()};
}

// Children that other tests of this process keep (a shared server) are not counted.
class NoNewChildren {
  public:
    bool hold() const
    {
        // Children that have exited since the snapshot are fine; only new ones count. With before
        // {100, 200}, now {100} holds, but now {100, 300} fails because of 300.
        auto const now = children();
        return std::includes(before_.begin(), before_.end(), now.begin(), now.end());
    }

  private:
    // Taken in the member initialiser, so the snapshot is of the moment of construction.
    std::set<pid_t> before_ = children();
};

struct ExitCase {
    std::string_view label;
    std::string script;
    // A child killed by a signal is expected as -1.
    int exit_status;
    std::string out;
};
class ProcessExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExit, ReportsStatusAndStandardOutputOnly)
{
    auto const& c = GetParam();
    NoNewChildren const children_before;
    auto const r = run_process({"sh", "-c", c.script}, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(children_before.hold());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Children, ProcessExit, testing::Values(
    ExitCase{"Success", "echo hello", 0, "hello\n"},
    ExitCase{"ExitCode", "echo partial; exit 3", 3, "partial\n"},
    ExitCase{"StandardErrorIsDiscarded", "echo out; echo err >&2", 0, "out\n"},
    ExitCase{"StandardInputIsEmpty", "cat; echo done", 0, "done\n"},
    ExitCase{"KilledBySignal", "echo x; kill -9 $$", -1, "x\n"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Process, CollectsOutputLargerThanThePipe)
{
    // Five million bytes is far more than a pipe buffer holds, so the child can only finish if its
    // output is drained while it runs.
    auto const r = run_process({"head", "-c", "5000000", "/dev/zero"}, 20s);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), 5'000'000u);
    // npos means every byte is zero, as /dev/zero produces.
    EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);
}

TEST(Process, HandsOutputOnAsItArrivesWhenAsked)
{
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pieces;
    ProcessOptions options;
    options.on_output = [&](std::string_view piece) {
        pieces.emplace_back(piece, std::chrono::steady_clock::now());
    };
    auto const started = std::chrono::steady_clock::now();
    auto const r = run_process({"sh", "-c", "echo one; sleep 0.5; echo two"}, 10s, options);
    EXPECT_EQ(r.exit_status, 0);
    // With on_output set, nothing is expected to be collected into out.
    EXPECT_EQ(r.out, "");
    std::string all;
    for (auto const& [piece, when] : pieces) {
        all += piece;
    }
    EXPECT_EQ(all, "one\ntwo\n");
    ASSERT_FALSE(pieces.empty());
    // The shell sleeps 0.5 s between the lines, so a first piece arriving only at exit would be at
    // least 500 ms late.
    EXPECT_LT(pieces.front().second - started, 400ms) << "the first line came only at the end";

    // Same options, now with a 1000-byte limit that the five-million-byte flood passes.
    options.max_output = 1000;
    all.clear();
    options.on_output = [&](std::string_view piece) { all += piece; };
    auto const flood = run_process({"head", "-c", "5000000", "/dev/zero"}, 20s, options);
    EXPECT_TRUE(flood.too_much_output);
    EXPECT_EQ(flood.exit_status, -1);
    EXPECT_LE(all.size(), 1000u) << "nothing past the limit is handed on";
}

TEST(Process, ProgramNotFoundIsNotStarted)
{
    // A name not on PATH, an absolute path that does not exist, and an empty name.
    for (std::string const program : {"korvello-no-such-program", "/nonexistent/ffmpeg", ""}) {
        SCOPED_TRACE(program);
        auto const r = run_process({program}, 1s);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.timed_out);
    }
    EXPECT_FALSE(run_process({}, 1s).started);
}

struct TimeoutCase {
    std::string_view label;
    std::string script;
};
class ProcessTimeout : public testing::TestWithParam<TimeoutCase> {};

// The cases cover a child that closes its output, so end of output cannot mark its end, and one
// that ignores SIGTERM.
TEST_P(ProcessTimeout, KillsAndReapsTheChildAtTheLimit)
{
    auto const start = std::chrono::steady_clock::now();
    NoNewChildren const children_before;
    auto const r = run_process({"sh", "-c", GetParam().script}, 300ms);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_status, -1);
    // The limit is 300 ms, so a few seconds leaves room for killing and reaping.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // far below the child's 30 s
    EXPECT_TRUE(children_before.hold());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Children, ProcessTimeout, testing::Values(
    TimeoutCase{"Sleeps", "sleep 30"},
    TimeoutCase{"ClosesItsOutputAndSleeps", "exec >&-; sleep 30"},
    TimeoutCase{"WritesThenSleeps", "echo started; sleep 30"},
    TimeoutCase{"IgnoresTerm", "trap '' TERM; sleep 30"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Process, TimeOutEndsWhatTheChildStarted)
{
    // The shell prints the background sleep's pid and then waits for it.
    auto const r = run_process({"sh", "-c", "sleep 30 & echo $!; wait"}, 300ms);
    ASSERT_TRUE(r.timed_out);
    // The "0" prefix lets empty output parse as 0 rather than throw: "1234\n" gives 1234, "" gives
    // 0, which ASSERT_GT then rejects.
    auto const grandchild = std::stoi("0" + r.out.substr(0, r.out.find('\n')));
    ASSERT_GT(grandchild, 0);
    // Polls for up to 100 × 10 ms, about one second.
    for (int i = 0; i < 100 && fixtures::running(grandchild); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fixtures::running(grandchild));
}

// Raises the stop request after `delay` on another thread; lowers it again at the end.
class StopLater {
  public:
    explicit StopLater(std::chrono::milliseconds delay)
        : thread_([delay] {
              std::this_thread::sleep_for(delay);
              request_stop();
          })
    {
    }
    // Joining first means the stop request is lowered only after it has been raised; otherwise it
    // could stay raised into later tests.
    ~StopLater()
    {
        thread_.join();
        clear_stop_for_tests();
    }
    StopLater(StopLater const&) = delete;
    StopLater& operator=(StopLater const&) = delete;

  private:
    std::thread thread_;
};

TEST(Process, StopRequestKillsAndReapsTheChildAndWhatItStarted)
{
    NoNewChildren const children_before;
    auto const start = std::chrono::steady_clock::now();
    // Declared outside the block so the result is still there after StopLater lowers the request.
    ProcessResult r;
    {
        // 200 ms is far inside the 60 s limit, so the result should be stopped and not timed_out.
        StopLater const stop{200ms};
        r = run_process({"sh", "-c", "sleep 30 & echo $!; trap '' TERM; sleep 30"}, 60s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        // Once stopping, no new child starts.
        EXPECT_FALSE(run_process({"true"}, 1s).started);
    }
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, -1);
    auto const grandchild = std::stoi("0" + r.out.substr(0, r.out.find('\n')));
    for (int i = 0; i < 100 && fixtures::running(grandchild); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fixtures::running(grandchild));
    EXPECT_TRUE(children_before.hold());
    EXPECT_EQ(run_process({"true"}, 1s).exit_status, 0);  // lowered again
}

TEST(Process, ReturnsWhenTheChildExitsThoughABackgroundJobHoldsTheOutput)
{
    NoNewChildren const children_before;
    // The background sleep keeps the output pipe open for 3 s, yet the call is expected to return
    // once the shell itself exits.
    auto const r = run_process({"sh", "-c", "sleep 3 & echo bye"}, 10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "bye\n");
    EXPECT_TRUE(children_before.hold());
}

// Host settings are restored before any check, so a failing ASSERT cannot return early and leave
// them in place.
TEST(Process, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors)
{
    // What a host may have set up: SIGPIPE ignored, SIGTERM blocked, a descriptor without
    // close-on-exec.
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    int const null_fd = ::open("/dev/null", O_RDONLY);
    // F_DUPFD gives the lowest free descriptor at or above 100, and the copy does not have
    // close-on-exec.
    int const stray = ::fcntl(null_fd, F_DUPFD, 100);  // above anything ls opens itself
    ::close(null_fd);

    // If the child inherited the ignored SIGPIPE or the blocked SIGTERM, the shell would survive
    // and print "survived"; -1 with empty output shows default handling.
    auto const pipe = run_process({"sh", "-c", "kill -PIPE $$; echo survived"}, 10s);
    auto const blocked = run_process({"sh", "-c", "kill -TERM $$; echo survived"}, 10s);
    auto const fds = run_process({"ls", "/proc/self/fd"}, 10s);

    ::close(stray);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    EXPECT_EQ(pipe.exit_status, -1);
    EXPECT_EQ(pipe.out, "");
    EXPECT_EQ(blocked.exit_status, -1);
    EXPECT_EQ(blocked.out, "");
    ASSERT_EQ(fds.exit_status, 0);
    // ls prints one descriptor per line, sorted from 0, so an inherited stray would show up as its
    // number between two newlines.
    EXPECT_THAT(fds.out, testing::Not(testing::HasSubstr("\n" + std::to_string(stray) + "\n")));
}

TEST(Process, FindsProgramsOnPathOnly)
{
    auto const dir = fixtures::temp_dir();
    fixtures::write_script(dir.path() / "tool", "exit 0");
    fixtures::write_file(dir.path() / "plain", {'x'});  // not executable
    std::filesystem::create_directory(dir.path() / "folder");
    // Two empty entries, then the temporary directory.
    fixtures::ScopedEnv path{"PATH", "::" + dir.path().string()};

    EXPECT_EQ(find_program("tool"), (dir.path() / "tool").string());
    EXPECT_EQ(find_program("plain"), "");
    EXPECT_EQ(find_program("folder"), "");
    EXPECT_EQ(find_program("sh"), "");  // /bin is not on this PATH
    {
        // An empty PATH entry would mean the current directory.
        auto const cwd = std::filesystem::current_path();
        // From inside the directory the tool is still found, through its absolute PATH entry.
        std::filesystem::current_path(dir.path());
        EXPECT_EQ(find_program("tool"), (dir.path() / "tool").string());
        // Only empty entries: the tool in the current directory must not be found.
        fixtures::ScopedEnv only_cwd{"PATH", ":"};
        EXPECT_EQ(find_program("tool"), "");
        // Nor is a relative entry, however it is spelt.
        std::filesystem::create_directory("sub");
        fixtures::write_script(dir.path() / "sub" / "tool", "exit 0");
        // Each of these spellings resolves to the directory or to sub from the current directory,
        // yet none may be searched.
        for (std::string const& relative : std::vector<std::string>{
                 ".", "./", "sub", "./sub", "../" + dir.path().filename().string()}) {
            fixtures::ScopedEnv rel{"PATH", relative};
            EXPECT_EQ(find_program("tool"), "") << relative;
        }
        std::filesystem::current_path(cwd);
    }
    // An absolute path is expected back unchanged.
    EXPECT_EQ(find_program((dir.path() / "tool").string()), (dir.path() / "tool").string());
}

}  // namespace
}  // namespace korvello::support
