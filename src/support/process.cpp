#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace korvello::support {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const noexcept { return fd_; }
    void reset() noexcept
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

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

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(SpawnActions const&) = delete;
    SpawnActions& operator=(SpawnActions const&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(SpawnAttr const&) = delete;
    SpawnAttr& operator=(SpawnAttr const&) = delete;
};

bool is_executable_file(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Appends what the pipe holds now, without waiting, in at most a few reads so that a
// writer as fast as we are cannot hold us past the deadline. False at end of file or on an
// error.
bool read_available(int fd, std::string& out)
{
    char buffer[65536];
    for (int reads = 0; reads < 16; ++reads) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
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

ProcessResult run_process(std::vector<std::string> const& argv, std::chrono::milliseconds limit)
{
    ProcessResult result;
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

    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);  // none of our descriptors leak

    // Its own group, so a time-out also ends whatever it started; and a clean signal state,
    // whatever the host blocked or ignored.
    SpawnAttr attr;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    posix_spawnattr_setpgroup(&attr.attr, 0);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                             POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (auto const& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &spawn.actions, &attr.attr, args.data(), environ) !=
        0) {
        return result;
    }
    Child child{pid};
    result.started = true;
    write_end.reset();  // so that reading sees end-of-file when the child exits

    // The child's exit ends the wait, not the end of its output: something it started in
    // the background may keep the pipe open for much longer.
    auto const deadline = Clock::now() + limit;
    constexpr std::chrono::milliseconds SLICE{20};
    bool open = true;
    for (;;) {
        if (child.try_reap(result.exit_status)) {
            if (open) {
                read_available(read_end.get(), result.out);
            }
            return result;
        }
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            result.exit_status = -1;
            child.kill();
            child.wait();
            return result;
        }
        auto const wait_ms = static_cast<int>(std::min(left, open ? SLICE : SLICE / 10).count());
        if (open) {
            pollfd pfd{read_end.get(), POLLIN, 0};
            if (::poll(&pfd, 1, std::max(wait_ms, 1)) > 0) {
                open = read_available(read_end.get(), result.out);
            }
        } else {
            ::poll(nullptr, 0, std::max(wait_ms, 1));
        }
    }
}

}  // namespace korvello::support
