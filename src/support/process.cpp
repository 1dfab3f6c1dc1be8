#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace korvello::support {
namespace {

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

// Kills and reaps the child unless it was reaped already.
class Child {
  public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    void kill() noexcept { ::kill(pid_, SIGKILL); }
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
    static int exit_code(int status) noexcept { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    pid_t pid_;
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

bool is_executable_file(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_program(std::string const& program)
{
    if (program.find('/') != std::string::npos) {
        return is_executable_file(program) ? program : std::string{};
    }
    char const* path = std::getenv("PATH");
    std::istringstream dirs{path ? path : ""};
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto const candidate = (dir.empty() ? std::string{"."} : dir) + "/" + program;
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
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return result;
    }
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};

    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    for (auto const& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &spawn.actions, nullptr, args.data(), environ) != 0) {
        return result;
    }
    Child child{pid};
    result.started = true;
    write_end.reset();  // so that reading sees end-of-file when the child exits

    auto const deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            child.kill();
            break;
        }
        pollfd pfd{read_end.get(), POLLIN, 0};
        int const ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;  // the deadline check above decides
        }
        auto const n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // A child that closed its output early may still run: the deadline still holds.
    while (!result.timed_out) {
        if (child.try_reap(result.exit_status)) {
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            child.kill();
            break;
        }
        ::usleep(2000);
    }
    child.wait();
    return result;
}

}  // namespace korvello::support
