#include "support/process.h"

#include "support/fd.h"
#include "support/stop.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace korvello::support {
namespace {

using Clock = std::chrono::steady_clock;

// The leader of its own process group. Kills the group and reaps the child unless it was
// reaped already, so no path leaves a zombie or a runaway tool behind.
class Child {
  public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    ~Child()
    {
        if (pid_ > 0) {
            kill();
            wait();
        }
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    // Valid only before the child is reaped: until then its group id cannot be reused.
    void kill() noexcept { ::kill(-pid_, SIGKILL); }
    int wait() noexcept
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return exit_code(status);
    }
    // True once the child has exited; `code` then holds its exit code.
    bool try_reap(int& code) noexcept
    {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) {
            return false;
        }
        pid_ = -1;
        code = exit_code(status);
        return true;
    }

  private:
    static int exit_code(int status) noexcept
    {
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid_;
};

bool is_executable_file(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A directory that no longer has a name, for a child's working folder: whatever a tool
// writes relative to it fails, and no report or scratch of its own lands anywhere. An
// unusable one gives -1, and the child then works in "/".
Fd nameless_folder()
{
    std::error_code ec;
    auto const parent = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return Fd{};
    }
    std::string templ = (parent / "kv-cwd-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        return Fd{};
    }
    Fd dir{::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ::rmdir(templ.c_str());
    return dir;
}

// Reports errno through the status pipe and ends the child.
[[noreturn]] void fail_exec(int status)
{
    int const error = errno;
    [[maybe_unused]] auto const n = ::write(status, &error, sizeof error);
    ::_exit(127);
}

// In the child between fork and exec: only async-signal-safe calls, and no return.
// `status` (close-on-exec) gets errno when the program cannot be run; its end of file
// tells the parent that exec succeeded. `copies` has room for one entry per descriptor in
// `fds`: nothing may be allocated here.
[[noreturn]] void exec_child(char const* program, char* const* argv, char* const* envp, int out,
                             int cwd, std::vector<int> const& fds, int* copies, pid_t parent,
                             int status)
{
    auto const fail = [status] { fail_exec(status); };
    // Dies with us, even by SIGKILL; a parent already gone means nobody waits for it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &defaults, nullptr);  // fails harmlessly for KILL and STOP
    }
    // Every descriptor we keep moves above the targets 3, 4, ... first, so that putting one
    // in place never overwrites another.
    int const above = 3 + static_cast<int>(fds.size());
    status = ::fcntl(status, F_DUPFD_CLOEXEC, above);
    if (status < 0) {
        ::_exit(127);
    }
    out = ::fcntl(out, F_DUPFD_CLOEXEC, above);
    cwd = cwd < 0 ? -1 : ::fcntl(cwd, F_DUPFD_CLOEXEC, above);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        copies[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, above);
        if (copies[i] < 0) {
            fail();
        }
    }
    int const null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (out < 0 || null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(null_fd, 2) < 0) {
        fail();
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (::dup2(copies[i], 3 + static_cast<int>(i)) < 0) {
            fail();
        }
    }
    if (cwd < 0 || ::fchdir(cwd) != 0) {
        if (::chdir("/") != 0) {
            fail();
        }
    }
    // None of our other descriptors reach the program; the status pipe among them, which
    // stays open until exec succeeds.
    ::syscall(SYS_close_range, static_cast<unsigned>(above), ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv, envp);
    fail_exec(status);
}

// Standard output as it arrives: kept in the result, or handed on as it comes.
class ChildOutput {
  public:
    ChildOutput(ProcessOptions const& options, std::string& kept) : options_(options), kept_(kept)
    {
    }

    void add(char const* data, std::size_t size)
    {
        total_ += size;
        if (options_.on_output) {
            if (total_ <= options_.max_output) {
                options_.on_output({data, size});
            }
        } else {
            kept_.append(data, size);
        }
    }
    bool too_much() const noexcept { return total_ > options_.max_output; }

  private:
    ProcessOptions const& options_;
    std::string& kept_;
    std::size_t total_ = 0;
};

// Takes what the pipe holds now, without waiting, in at most a few reads so that a writer
// as fast as we are cannot hold us past the deadline. False at end of file or on an error.
bool read_available(int fd, ChildOutput& out)
{
    char buffer[65536];
    for (int reads = 0; reads < 16; ++reads) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.add(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && errno == EAGAIN;
        }
    }
    return true;
}

}  // namespace

std::string find_program(std::string const& program)
{
    if (program.empty()) {
        return {};
    }
    if (program.find('/') != std::string::npos) {
        return is_executable_file(program) ? program : std::string{};
    }
    char const* path = std::getenv("PATH");
    std::string_view dirs{path ? path : ""};
    while (!dirs.empty()) {
        auto const colon = std::min(dirs.find(':'), dirs.size());
        auto const dir = dirs.substr(0, colon);
        dirs.remove_prefix(std::min(colon + 1, dirs.size()));
        if (dir.empty() || dir.front() != '/') {
            continue;
        }
        auto candidate = std::string{dir} + "/" + program;
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    return {};
}

ProcessResult run_process(std::vector<std::string> const& argv, std::chrono::milliseconds limit,
                          ProcessOptions const& options)
{
    ProcessResult result;
    if (stop_requested()) {
        result.stopped = true;
        return result;
    }
    auto const program = argv.empty() ? std::string{} : find_program(argv[0]);
    if (program.empty()) {
        return result;
    }
    // Close-on-exec keeps the write end out of children that other threads start meanwhile;
    // a stray copy would hold our end-of-file back.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return result;
    }
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};
    // Only our end is non-blocking; the child's standard output stays an ordinary pipe.
    ::fcntl(write_end.get(), F_SETFL, 0);
    auto const cwd = nameless_folder();

    // Everything the child needs is built before the fork: after it, the child may only
    // make system calls.
    std::vector<char*> args;
    for (auto const& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    args[0] = const_cast<char*>(program.c_str());
    // Nothing of ours reaches the tools: no FFREPORT, no AV_LOG_FORCE_*, no locale surprises.
    static char lc_all[] = "LC_ALL=C";
    char* envp[] = {lc_all, nullptr};

    int status_fds[2];
    if (::pipe2(status_fds, O_CLOEXEC) != 0) {
        return result;
    }
    Fd status_read{status_fds[0]};
    Fd status_write{status_fds[1]};

    std::vector<int> copies(options.fds.size());
    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        exec_child(program.c_str(), args.data(), options.inherit_environment ? environ : envp,
                   write_end.get(), cwd.get(), options.fds, copies.data(), parent,
                   status_write.get());
    }
    // Set from both sides, so that a kill of the group never misses a child not yet in it.
    ::setpgid(pid, pid);
    Child child{pid};
    status_write.reset();
    int exec_error = 0;
    ssize_t got = 0;
    while ((got = ::read(status_read.get(), &exec_error, sizeof exec_error)) < 0 &&
           errno == EINTR) {
    }
    if (got > 0) {
        return result;  // not started; the child is reaped on the way out
    }
    result.started = true;
    write_end.reset();  // so that reading sees end-of-file when the child exits

    // The child's exit ends the wait, not the end of its output: something it started in
    // the background may keep the pipe open for much longer.
    auto const deadline = Clock::now() + limit;
    constexpr std::chrono::milliseconds SLICE{20};
    ChildOutput output{options, result.out};
    bool open = true;
    for (;;) {
        if (child.try_reap(result.exit_status)) {
            if (open) {
                read_available(read_end.get(), output);
            }
            if (output.too_much()) {
                result.too_much_output = true;
                result.exit_status = -1;
                result.out.clear();
            }
            return result;
        }
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || stop_requested()) {
            (left.count() <= 0 ? result.timed_out : result.stopped) = true;
            result.exit_status = -1;
            child.kill();
            child.wait();
            return result;
        }
        auto const wait_ms = static_cast<int>(std::min(left, open ? SLICE : SLICE / 10).count());
        if (open) {
            pollfd pfd{read_end.get(), POLLIN, 0};
            if (::poll(&pfd, 1, std::max(wait_ms, 1)) > 0) {
                open = read_available(read_end.get(), output);
            }
            if (output.too_much()) {
                result.too_much_output = true;
                result.exit_status = -1;
                result.out.clear();
                child.kill();
                child.wait();
                return result;
            }
        } else {
            ::poll(nullptr, 0, std::max(wait_ms, 1));
        }
    }
}

}  // namespace korvello::support
