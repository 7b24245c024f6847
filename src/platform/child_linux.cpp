/*
 * Starts a program with its output, errors and optionally its input tied to descriptors held here,
 * and hands back a LinuxChild that reads, writes, signals and reaps it. start_child checks the
 * command, opens the stream pairs, gives one end of each to detail::exec_child and wraps the
 * others for asio. LinuxChild turns on reaped_: while it is false the pid and its group may be
 * signalled, and once waitpid has run they are left alone. The remaining functions make
 * directories and files with owner-only mode bits.
 */
#include "platform/child.h"
#include "platform/child_streams.h"
#include "platform/exec_child_linux.h"

#include "platform/files.h"

#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace qirv::platform {
namespace {

using asio::posix::stream_descriptor;

bool is_eof(const std::error_code& ec) { return ec == asio::error::eof; }
using PipeOutput = detail::StreamOutput<stream_descriptor, is_eof>;

class LinuxChild final : public Child {
public:
    // Takes ownership of the descriptors. A negative pidfd or in leaves its member closed, which
    // wait() and write_and_close() test with is_open(); out and err have to be valid.
    LinuxChild(asio::any_io_executor ex, pid_t pid, int pidfd, int in, int out, int err)
        : ex_(ex), pid_(pid), pidfd_(ex), in_(ex), out_(ex), err_(ex) {
        if (pidfd >= 0) pidfd_.assign(pidfd);
        if (in >= 0) in_.assign(asio::local::stream_protocol(), in);
        out_.assign(out);
        err_.assign(err);
    }

    // Blocks until the killed child is reaped. The kill comes first, else waitpid would last as
    // long as the program runs.
    ~LinuxChild() override {
        if (!reaped_) {
            // Kill on drop: the whole group, then the zombie is taken.
            kill();
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

    std::unique_ptr<ChildOutput> take_stdout() override { return take(out_); }
    std::unique_ptr<ChildOutput> take_stderr() override { return take(err_); }

    // The coroutine holds in_ by reference, so this object has to outlive the awaitable.
    asio::awaitable<Result<void>> write_stdin_and_close(std::string bytes) override {
        return detail::write_and_close(in_, std::move(bytes));
    }

    // Asks the program alone, not its group. exited() is also true after reaping, so a pid that
    // may have been reused gets no signal.
    void request_stop() override {
        if (!exited()) ::kill(pid_, SIGTERM);
    }

    void kill() override {
        // The pid stays ours until it is reaped, so the group id cannot have
        // gone to someone else.
        if (reaped_) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // Checks, sleeps, then checks again, so a wake-up for another reason does no harm. Later calls
    // return the stored result_.
    asio::awaitable<Result<std::uint32_t>> wait() override {
        while (!reaped_) {
            if (exited()) {
                // What it started goes with it: a helper still holding our
                // pipes would keep the readers waiting.
                ::kill(-pid_, SIGKILL);
                int status = 0;
                pid_t r;
                // Reaping frees the pid, so the group kill above has to come before this.
                while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
                }
                reaped_ = true;
                if (r != pid_) {
                    result_ = err("the exit status was taken by another waiter");
                } else {
                    // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
                    result_ = detail::exit_code_of(status);
                }
                break;
            }
            std::error_code ec;
            // A pidfd turns readable when the process ends. Without one the loop polls every 50
            // ms.
            if (pidfd_.is_open()) {
                co_await pidfd_.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            } else {
                asio::steady_timer t(ex_, std::chrono::milliseconds(50));
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // Cancellation leaves reaped_ false, so wait() can be called again and the destructor
            // still kills.
            if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        }
        co_return result_;
    }

private:
    // Moving the descriptor out leaves the member closed, so a second take returns null.
    static std::unique_ptr<ChildOutput> take(stream_descriptor& s) {
        if (!s.is_open()) return nullptr;
        return std::make_unique<PipeOutput>(std::move(s));
    }

    // Ended, not yet reaped (the zombie keeps the pid ours).
    bool exited() {
        if (reaped_) return true;
        siginfo_t info{};
        // WNOWAIT leaves the zombie in place for waitpid. With WNOHANG a running child also
        // returns 0, but si_pid stays 0, hence the comparison at the end.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            return true;  // not our child any more: nothing left to wait for
        }
        return info.si_pid == pid_;
    }

    asio::any_io_executor ex_;
    pid_t pid_;
    stream_descriptor pidfd_;
    // A socket, not a pipe: a program that exits without reading makes the
    // write fail with EPIPE instead of raising SIGPIPE in this process.
    asio::local::stream_protocol::socket in_;
    stream_descriptor out_, err_;
    bool reaped_ = false;
    Result<std::uint32_t> result_ = err("not ended");
};

// Owns a descriptor pair, so an early return in start_child closes both ends. take() leaves -1
// behind, which the destructor skips.
struct Fds {
    int fd[2] = {-1, -1};
    ~Fds() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    int take(int i) { return std::exchange(fd[i], -1); }
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The inherited environment (unless it is not wanted) with the additions
// replacing what they name.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::map<std::string, std::string> added;
    // A later addition of the same name overwrites the earlier one.
    for (const auto& [k, v] : command.env) added[k] = k + "=" + v;
    std::vector<std::string> env;
    for (char** e = environ; command.inherit_env && e && *e; ++e) {
        std::string_view entry(*e);
        if (added.count(std::string(entry.substr(0, entry.find('='))))) continue;
        env.emplace_back(entry);
    }
    // Additions keep the order of their first mention: A=1, B=2, A=3 gives A=3, B=2, as the erase
    // makes the second A find nothing.
    for (const auto& [k, v] : command.env)
        if (auto it = added.find(k); it != added.end()) {
            env.push_back(std::move(it->second));
            added.erase(it);
        }
    return env;
}

}  // namespace

// Returns once the exec has succeeded or failed, so a program that cannot be executed is an error
// here and not an exit code.
Result<std::unique_ptr<Child>> start_child(asio::any_io_executor ex, const ChildCommand& command) {
    const std::string program = command.program.string();
    if (!command.program.is_absolute()) return err("program path is not absolute: " + program);
    for (const auto& [k, v] : command.env)
        if (k.empty() || k.find('=') != std::string::npos || has_nul(k) || has_nul(v))
            return err("not an environment variable: " + k);

    Fds in, out, errp;
    // Close-on-exec keeps these ends out of other programs started meanwhile; the child's dup2
    // onto 0, 1 and 2 clears the flag on its copies. Without stdin_pipe the pair stays at -1 and
    // the child reads /dev/null.
    if (command.stdin_pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.fd) != 0)
        return err(os_error_text(errno));
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(errp.fd, O_CLOEXEC) != 0) return err(os_error_text(errno));

    const std::vector<std::string> env = child_environment(command);
    const std::string dir = command.working_dir.string();
    detail::ExecRequest request;
    request.program = program;
    request.args = command.args;
    // A pointer, so env has to live until exec_child returns.
    request.environment = &env;
    request.in = in.fd[0];
    request.out = out.fd[1];
    request.err = errp.fd[1];
    request.working_dir = dir;
    // Changing account needs root. Under another effective user the field stays unset and the
    // program runs as that user.
    if (command.confined && ::geteuid() == 0) request.confined = command.confined;
    auto started = detail::exec_child(request);
    if (!started) return std::move(started).error();
    const pid_t pid = *started;
    // Closed now, so the reader sees the end when the child's copies close.
    ::close(in.take(0));
    ::close(out.take(1));
    ::close(errp.take(1));
    // asio needs its ends non-blocking. The flag belongs to each end separately, so the child's
    // ends still block as programs expect.
    for (int fd : {in.fd[1], out.fd[0], errp.fd[0]})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Gives -1 where the kernel lacks the call; LinuxChild then polls.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::unique_ptr<Child>(
        std::make_unique<LinuxChild>(ex, pid, pidfd, in.take(1), out.take(0), errp.take(0)));
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
    // An existing path fails here, so the chmod below touches a directory made by this call.
    if (::mkdir(dir.c_str(), 0700) != 0) return err(os_error_text(errno));
    // The umask may have taken more than we asked for, never less.
    if (::chmod(dir.c_str(), 0700) != 0) return err(os_error_text(errno));
    return ok();
}

Result<std::filesystem::path> create_unique_private_dir(const std::filesystem::path& parent, std::string_view stem) {
    // mkdtemp overwrites the six X in place: parent /tmp and stem job- start as /tmp/job-XXXXXX.
    std::string name = (parent / std::string(stem)).string() + "XXXXXX";
    if (name.find('\0') != std::string::npos) return err(os_error_text(EINVAL));
    // mkdtemp makes it 0700, less only by the umask.
    if (!::mkdtemp(name.data())) return err(os_error_text(errno));
    if (::chmod(name.c_str(), 0700) != 0) {
        // Saved first, as rmdir may change errno.
        const int e = errno;
        ::rmdir(name.c_str());
        return err(os_error_text(e));
    }
    return std::filesystem::path(name);
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL refuses a name that already exists, a symbolic link included, so old contents are not
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(os_error_text(errno));
    std::string_view left = bytes;
    while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return err(os_error_text(e));
        }
        // write may take only part: if 4 of 10 bytes went out, the next round sends the last 6.
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return err(os_error_text(errno));
    return ok();
}

}  // namespace qirv::platform
