#include "platform/files.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qirv::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttr() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The child's own process group lets a time-out end whatever it started too.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::uint32_t decode_status(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 255u;
}

class SystemProcessRunner final : public ProcessRunner {
public:
    Result<ProcessOutput> run(const ProcessCommand& command) override {
        const std::string shown = command_line_text(command);
        auto start_failed = [&](const std::string& why) {
            return err("failed to start `" + shown + "`: " + why);
        };
        auto start_errno = [&](int code) { return start_failed(os_error_text(code)); };

        // A NUL would silently cut the argument short.
        const std::string program = command.program.string();
        if (program.find('\0') != std::string::npos) return start_failed("the program path holds a NUL byte");
        for (const std::string& a : command.args)
            if (a.find('\0') != std::string::npos) return start_failed("an argument holds a NUL byte");

        // stdin is a socket so that writing to a program that exits early
        // fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE here.
        int in_pair[2], out_pipe[2], err_pipe[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return start_errno(errno);
        Fd in_child(in_pair[0]), in_parent(in_pair[1]);
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return start_errno(errno);
        Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return start_errno(errno);
        Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);
        for (int fd : {in_parent.get(), out_parent.get(), err_parent.get()})
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

        SpawnAttr sa;
        posix_spawn_file_actions_adddup2(&sa.actions, in_child.get(), 0);
        posix_spawn_file_actions_adddup2(&sa.actions, out_child.get(), 1);
        posix_spawn_file_actions_adddup2(&sa.actions, err_child.get(), 2);
        // What this process inherited without close-on-exec stays here.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3); rc != 0) return start_errno(rc);
        // Signal handling of this process (an ignored SIGPIPE, a blocked
        // mask) must not leak into the child.
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGHUP);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&sa.attr, &defaults);
        posix_spawnattr_setsigmask(&sa.attr, &empty);
        posix_spawnattr_setpgroup(&sa.attr, 0);
        posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

        std::vector<char*> argv;
        std::string argv0 = program;
        argv.push_back(argv0.data());
        std::vector<std::string> args = command.args;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
        if (rc != 0) return start_errno(rc);
        in_child.reset();
        out_child.reset();
        err_child.reset();

        const auto deadline = Clock::now() + command.timeout;
        std::string_view to_write = command.stdin_text ? std::string_view(*command.stdin_text) : std::string_view();
        if (to_write.empty()) in_parent.reset();

        // A pidfd tells the poll loop when the program has exited even if
        // something it started still holds the output pipes.
        Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

        ProcessOutput out;
        bool exited = false;
        int status = 0;
        // Someone else may reap the child first (a SIGCHLD set to be ignored,
        // a waitpid(-1) elsewhere): then it has ended, its status unknown.
        bool status_lost = false;
        auto try_reap = [&] {
            pid_t r;
            while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            if (r == pid) exited = true;
            if (r < 0 && errno == ECHILD) exited = status_lost = true;
            return exited;
        };

        while (out_parent || err_parent || !exited) {
            const auto now = Clock::now();
            if (now >= deadline) {
                if (!exited) kill_and_reap(pid);
                else ::kill(-pid, SIGKILL);
                return err("`" + shown + "` timed out after " + std::to_string(command.timeout.count()) + " ms");
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            std::array<pollfd, 4> fds{};
            std::size_t n = 0;
            auto add = [&](const Fd& fd, short events) {
                if (fd) fds[n++] = pollfd{fd.get(), events, 0};
            };
            add(out_parent, POLLIN);
            add(err_parent, POLLIN);
            add(in_parent, POLLOUT);
            if (!exited && pidfd) add(pidfd, POLLIN);
            // Without a pidfd the exit is noticed by looking now and then.
            if (!exited && !pidfd) left = std::min<long long>(left, 10);
            // After the exit only output still buffered in the pipes is read.
            if (exited) left = std::min<long long>(left, 50);
            int pr = ::poll(fds.data(), n, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (pr < 0) {
                if (errno == EINTR) continue;
                int code = errno;
                if (!exited) kill_and_reap(pid);
                return err("`" + shown + "` failed: " + os_error_text(code));
            }
            auto drain = [&](Fd& fd, std::string& sink) {
                char buf[8192];
                for (;;) {
                    ssize_t r = ::read(fd.get(), buf, sizeof buf);
                    if (r > 0) {
                        sink.append(buf, static_cast<std::size_t>(r));
                        continue;
                    }
                    if (r < 0 && errno == EINTR) continue;
                    if (r < 0 && errno == EAGAIN) return;
                    fd.reset();  // end of output, or an error that ends it
                    return;
                }
            };
            for (std::size_t i = 0; i < n; ++i) {
                if (!fds[i].revents) continue;
                if (fds[i].fd == out_parent.get()) drain(out_parent, out.stdout_bytes);
                else if (fds[i].fd == err_parent.get()) drain(err_parent, out.stderr_bytes);
                else if (fds[i].fd == in_parent.get()) {
                    ssize_t w = ::send(in_parent.get(), to_write.data(), to_write.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
                    // A program that does not read its input is its own business.
                    if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_parent.reset();
                }
            }
            if (!exited && (!pidfd || (n && fds[n - 1].fd == pidfd.get() && fds[n - 1].revents))) try_reap();
            // A descendant keeping the pipes open after the exit is ended
            // with the group and not waited for.
            if (exited && pr == 0) {
                ::kill(-pid, SIGKILL);
                out_parent.reset();
                err_parent.reset();
            }
        }
        if (status_lost) return err("`" + shown + "` ended but its exit status was taken by another waiter");
        out.exit_code = decode_status(status);
        return out;
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() {
    static const std::shared_ptr<ProcessRunner> runner = std::make_shared<SystemProcessRunner>();
    return runner;
}

Result<std::filesystem::path> system_program(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return err("not a program name: `" + std::string(name) + "`");
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return err("system program `" + std::string(name) + "` not found in /usr/sbin, /sbin, /usr/bin or /bin");
}

}  // namespace qirv::platform
