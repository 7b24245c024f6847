#include "platform/exec_child_linux.h"
#include "platform/files.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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

// The program's standard input: the whole text in a sealed memory file.
// The program reads only what was complete before it started, so nothing
// can cut a line short, not even this process ending while it runs.
Result<Fd> sealed_input(std::string_view text) {
    Fd fd(::memfd_create("qirv-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return err(os_error_text(errno));
    while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(os_error_text(errno));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0)
        return err(os_error_text(errno));
    return fd;
}

// The child's side of a start: system calls only from here on. It ends with
// the thread that started it, so no program of ours goes on changing the
// system once its owner is gone; a failure is reported as its errno.
[[noreturn]] void exec_child(const char* program, char* const* argv, pid_t parent, int in, int out, int err_fd,
                             int report) {
    auto fail = [report] {
        const int code = errno;
        (void)!::write(report, &code, sizeof code);
        ::_exit(127);
    };
    // The parent may have ended before the signal was asked for.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    detail::reset_signals_for_exec();
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err_fd, 2) < 0) fail();
    // What this process inherited without close-on-exec stays here; the
    // report's end closes at the exec by itself.
    if (!detail::close_from(3, report)) fail();
    ::execve(program, argv, environ);
    fail();
    ::_exit(127);
}

// fork and exec_child; the pid, or the errno of the step that failed.
Result<pid_t> start_program(const char* program, char* const* argv, int in, int out, int err_fd) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return err(os_error_text(errno));
    Fd report_read(report[0]), report_write(report[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return err(os_error_text(errno));
    if (pid == 0) exec_child(program, argv, parent, in, out, err_fd, report_write.get());
    report_write.reset();
    // The pipe closes at the exec; a report means the child gave up.
    int code = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (n == 0) return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err(os_error_text(n == static_cast<ssize_t>(sizeof code) ? code : EIO));
}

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

        auto in = sealed_input(command.stdin_text ? std::string_view(*command.stdin_text) : std::string_view());
        if (!in) return start_failed(in.error().message);
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return start_errno(errno);
        Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return start_errno(errno);
        Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);
        for (int fd : {out_parent.get(), err_parent.get()})
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

        std::vector<char*> argv;
        std::string argv0 = program;
        argv.push_back(argv0.data());
        std::vector<std::string> args = command.args;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        auto started = start_program(program.c_str(), argv.data(), in->get(), out_child.get(), err_child.get());
        if (!started) return start_failed(started.error().message);
        const pid_t pid = *started;
        in->reset();
        out_child.reset();
        err_child.reset();

        const auto deadline = Clock::now() + command.timeout;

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
            std::array<pollfd, 3> fds{};
            std::size_t n = 0;
            auto add = [&](const Fd& fd, short events) {
                if (fd) fds[n++] = pollfd{fd.get(), events, 0};
            };
            add(out_parent, POLLIN);
            add(err_parent, POLLIN);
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

Result<std::filesystem::path> running_program() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err("the running program's path: " + os_error_text(ec.value()));
    return path;
}

}  // namespace qirv::platform
