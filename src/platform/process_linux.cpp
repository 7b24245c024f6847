#include "platform/exec_child_linux.h"
#include "platform/fd_linux.h"
#include "platform/files.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qirv::platform {
namespace {

using Clock = std::chrono::steady_clock;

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

// An output pipe: this process reads its end without blocking, the program
// gets the other.
struct OutputPipe {
    Fd ours, program;
};

Result<OutputPipe> output_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return err(os_error_text(errno));
    OutputPipe pipe{Fd(ends[0]), Fd(ends[1])};
    ::fcntl(pipe.ours.get(), F_SETFL, ::fcntl(pipe.ours.get(), F_GETFL) | O_NONBLOCK);
    return pipe;
}

// A started program until it is reaped and its output read to the end.
struct Running {
    pid_t pid = -1;
    // Tells the wait when the program has exited even if something it
    // started still holds the output pipes.
    Fd pidfd;
    Fd out, err;
    ProcessOutput output;
    bool exited = false;
    int status = 0;
    // Someone else may reap the program first (a SIGCHLD set to be ignored,
    // a waitpid(-1) elsewhere): then it has ended, its status unknown.
    bool status_lost = false;
};

// Makes the program's input and output pipes and starts it; what failed,
// without the command.
Result<Running> start(const ProcessCommand& command) {
    auto in = sealed_input(command.stdin_text ? std::string_view(*command.stdin_text) : std::string_view());
    if (!in) return std::move(in).error();
    auto out = output_pipe();
    if (!out) return std::move(out).error();
    auto err_pipe = output_pipe();
    if (!err_pipe) return std::move(err_pipe).error();
    const std::string program = command.program.string();
    detail::ExecRequest request;
    request.program = program;
    request.args = command.args;
    request.in = in->get();
    request.out = out->program.get();
    request.err = err_pipe->program.get();
    request.dies_with_us = true;
    auto pid = detail::exec_child(request);
    if (!pid) return std::move(pid).error();
    // The program's ends close on return, so the reads see the end when the
    // program's copies close.
    Running running;
    running.pid = *pid;
    running.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    running.out = std::move(out->ours);
    running.err = std::move(err_pipe->ours);
    return running;
}

void try_reap(Running& p) {
    pid_t r;
    while ((r = ::waitpid(p.pid, &p.status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == p.pid) p.exited = true;
    if (r < 0 && errno == ECHILD) p.exited = p.status_lost = true;
}

// Appends what the pipe holds now; closes it at its end.
void drain(Fd& fd, std::string& sink) {
    char buf[8192];
    for (;;) {
        const ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
            sink.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return;
        fd.reset();  // end of output, or an error that ends it
        return;
    }
}

// How long one poll may wait: until the deadline, less while the exit is
// noticed only by looking (no pidfd), and after the exit only as long as
// output still buffered in the pipes takes to come.
int poll_wait_ms(const Running& p, Clock::duration left) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    if (!p.exited && !p.pidfd) ms = std::min(ms, 10LL);
    if (p.exited) ms = std::min(ms, 50LL);
    return static_cast<int>(std::min(ms, 1LL << 30));
}

// Reads both outputs as they come until the program is reaped and both are
// at their end. False when the deadline comes first; an error when poll
// fails.
Result<bool> wait_and_read(Running& p, Clock::time_point deadline) {
    while (p.out || p.err || !p.exited) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::array<pollfd, 3> fds{};
        std::size_t n = 0;
        for (const Fd* fd : {&p.out, &p.err})
            if (*fd) fds[n++] = pollfd{fd->get(), POLLIN, 0};
        const bool watch_exit = !p.exited && p.pidfd;
        if (watch_exit) fds[n++] = pollfd{p.pidfd.get(), POLLIN, 0};
        const int ready = ::poll(fds.data(), n, poll_wait_ms(p, deadline - now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return err(os_error_text(errno));
        for (std::size_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == p.out.get()) drain(p.out, p.output.stdout_bytes);
            else if (fds[i].fd == p.err.get()) drain(p.err, p.output.stderr_bytes);
        }
        if (!p.exited && (!p.pidfd || (watch_exit && fds[n - 1].revents))) try_reap(p);
        // A descendant keeping the pipes open after the exit is ended with
        // the group and not waited for.
        if (p.exited && ready == 0) {
            ::kill(-p.pid, SIGKILL);
            p.out.reset();
            p.err.reset();
        }
    }
    return true;
}

// Ends the program and, with its group, whatever it started; the program
// is reaped, so no zombie is left.
void end_program(Running& p) {
    ::kill(-p.pid, SIGKILL);
    if (p.exited) return;
    ::kill(p.pid, SIGKILL);
    int status = 0;
    while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

class SystemProcessRunner final : public ProcessRunner {
public:
    Result<ProcessOutput> run(const ProcessCommand& command) override {
        const std::string shown = command_line_text(command);
        auto started = start(command);
        if (!started) return err("failed to start `" + shown + "`: " + started.error().message);
        Running& program = *started;
        auto finished = wait_and_read(program, Clock::now() + command.timeout);
        if (!finished || !*finished) end_program(program);
        if (!finished) return err("`" + shown + "` failed: " + finished.error().message);
        if (!*finished)
            return err("`" + shown + "` timed out after " + std::to_string(command.timeout.count()) + " ms");
        if (program.status_lost) return err("`" + shown + "` ended but its exit status was taken by another waiter");
        program.output.exit_code = detail::exit_code_of(program.status);
        return std::move(program.output);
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
