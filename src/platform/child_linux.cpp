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
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <cstring>
#include <map>
#include <iterator>

extern char** environ;

namespace qirv::platform {
namespace {

using asio::posix::stream_descriptor;

bool is_eof(const std::error_code& ec) { return ec == asio::error::eof; }
using PipeOutput = detail::StreamOutput<stream_descriptor, is_eof>;

std::uint32_t decode_status(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 255u;
}

class LinuxChild final : public Child {
public:
    LinuxChild(asio::any_io_executor ex, pid_t pid, int pidfd, int in, int out, int err)
        : ex_(ex), pid_(pid), pidfd_(ex), in_(ex), out_(ex), err_(ex) {
        if (pidfd >= 0) pidfd_.assign(pidfd);
        if (in >= 0) in_.assign(asio::local::stream_protocol(), in);
        out_.assign(out);
        err_.assign(err);
    }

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

    asio::awaitable<Result<void>> write_stdin_and_close(std::string bytes) override {
        return detail::write_and_close(in_, std::move(bytes));
    }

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

    asio::awaitable<Result<std::uint32_t>> wait() override {
        while (!reaped_) {
            if (exited()) {
                // What it started goes with it: a helper still holding our
                // pipes would keep the readers waiting.
                ::kill(-pid_, SIGKILL);
                int status = 0;
                pid_t r;
                while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
                }
                reaped_ = true;
                if (r != pid_) {
                    result_ = err("the exit status was taken by another waiter");
                } else {
                    result_ = decode_status(status);
                }
                break;
            }
            std::error_code ec;
            if (pidfd_.is_open()) {
                co_await pidfd_.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            } else {
                asio::steady_timer t(ex_, std::chrono::milliseconds(50));
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        }
        co_return result_;
    }

private:
    static std::unique_ptr<ChildOutput> take(stream_descriptor& s) {
        if (!s.is_open()) return nullptr;
        return std::make_unique<PipeOutput>(std::move(s));
    }

    // Ended, not yet reaped (the zombie keeps the pid ours).
    bool exited() {
        if (reaped_) return true;
        siginfo_t info{};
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

struct Spawn {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    Spawn() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

struct Fds {
    int fd[2] = {-1, -1};
    ~Fds() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    int take(int i) { return std::exchange(fd[i], -1); }
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// What a confined start failed at, written by the child before it gives up.
struct ConfineFailure {
    int step = 0;
    int error = 0;
};

// The steps of a confined start, in order: the child reports the one that
// failed, and a failed exec is told by the system's text alone.
enum ConfineStep : int {
    STEP_START,
    STEP_DESCRIPTORS,
    STEP_CAPABILITY_BOUNDS,
    STEP_KEEP_CAPABILITIES,
    STEP_GROUPS,
    STEP_GROUP,
    STEP_USER,
    STEP_CAPABILITIES,
    STEP_AMBIENT_CAPABILITY,
    STEP_NO_NEW_PRIVS,
    STEP_WORKING_FOLDER,
    STEP_EXEC,
};
constexpr const char* CONFINE_STEPS[] = {"start",          "descriptors",  "capability bounds", "keep capabilities",
                                         "groups",         "group",        "user",              "capabilities",
                                         "ambient capability", "no_new_privs", "working folder", "exec"};
static_assert(std::size(CONFINE_STEPS) == STEP_EXEC + 1);

// The child's side of a confined start: only system calls from here on (the
// parent may have had other threads), every failure reported and fatal.
[[noreturn]] void confined_child(const char* program, char* const* argv, char* const* envp, int in, int out, int err,
                                 const char* dir, ChildCommand::Confined who, int report) {
    auto fail = [report](ConfineStep step) {
        ConfineFailure f{step, errno};
        (void)!::write(report, &f, sizeof f);
        ::_exit(127);
    };
    ::setpgid(0, 0);
    detail::reset_signals_for_exec();

    if (in < 0) in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(STEP_DESCRIPTORS);
    // The report's end closes at the exec by itself.
    if (!detail::close_from(3, report)) fail(STEP_DESCRIPTORS);

    // Nothing but CAP_NET_ADMIN may ever come back, not even through a file
    // with capabilities.
    for (int cap = 0; cap < 64; ++cap) {
        if (cap == CAP_NET_ADMIN) continue;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) fail(STEP_CAPABILITY_BOUNDS);
    }
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail(STEP_KEEP_CAPABILITIES);
    // Raw calls: they change this thread alone, as there is no other.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail(STEP_GROUPS);
    if (::syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0) fail(STEP_GROUP);
    if (::syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0) fail(STEP_USER);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_NET_ADMIN;
    if (::syscall(SYS_capset, &header, data) != 0) fail(STEP_CAPABILITIES);
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) fail(STEP_AMBIENT_CAPABILITY);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(STEP_NO_NEW_PRIVS);
    if (dir && ::chdir(dir) != 0) fail(STEP_WORKING_FOLDER);
    ::execve(program, argv, envp);
    fail(STEP_EXEC);
    ::_exit(127);
}

// fork and exec as the confined account; the pid, or the failed step's text.
Result<pid_t> start_confined(const char* program, char* const* argv, char* const* envp, int in, int out, int err,
                             const char* dir, ChildCommand::Confined who) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return qirv::err(os_error_text(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return qirv::err(os_error_text(e));
    }
    if (pid == 0) {
        ::close(report[0]);
        confined_child(program, argv, envp, in, out, err, dir, who, report[1]);
    }
    ::close(report[1]);
    // The pipe closes at the exec; a report means the child gave up.
    ConfineFailure f;
    ssize_t n;
    while ((n = ::read(report[0], &f, sizeof f)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == 0) return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof f) || f.step < STEP_START || f.step > STEP_EXEC)
        return qirv::err("the confined start failed");
    if (f.step == STEP_EXEC) return qirv::err(os_error_text(f.error));
    return qirv::err(std::string("confine (") + CONFINE_STEPS[f.step] + "): " + os_error_text(f.error));
}

}  // namespace

Result<std::unique_ptr<Child>> start_child(asio::any_io_executor ex, const ChildCommand& command) {
    const std::string program = command.program.string();
    if (!command.program.is_absolute()) return err("program path is not absolute: " + program);
    if (has_nul(program)) return err("the program path holds a NUL byte");
    for (const auto& a : command.args)
        if (has_nul(a)) return err("an argument holds a NUL byte");
    for (const auto& [k, v] : command.env)
        if (k.empty() || k.find('=') != std::string::npos || has_nul(k) || has_nul(v))
            return err("not an environment variable: " + k);

    Fds in, out, errp;
    if (command.stdin_pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.fd) != 0)
        return err(os_error_text(errno));
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(errp.fd, O_CLOEXEC) != 0) return err(os_error_text(errno));

    Spawn sp;
    if (command.stdin_pipe)
        posix_spawn_file_actions_adddup2(&sp.actions, in.fd[0], 0);
    else
        posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&sp.actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&sp.actions, errp.fd[1], 2);
    // What this process inherited without close-on-exec stays here.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3); rc != 0) return err(os_error_text(rc));
    const std::string dir = command.working_dir.string();
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&sp.actions, dir.c_str());

    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&sp.attr, &defaults);
    posix_spawnattr_setsigmask(&sp.attr, &empty);
    posix_spawnattr_setpgroup(&sp.attr, 0);
    posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args;
    args.push_back(program);
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The inherited environment (unless it is not wanted) with the additions
    // replacing what they name.
    std::map<std::string, std::string> added;
    for (const auto& [k, v] : command.env) added[k] = k + "=" + v;
    std::vector<std::string> env;
    for (char** e = environ; command.inherit_env && e && *e; ++e) {
        std::string_view entry(*e);
        if (added.count(std::string(entry.substr(0, entry.find('='))))) continue;
        env.emplace_back(entry);
    }
    for (const auto& [k, v] : command.env)
        if (auto it = added.find(k); it != added.end()) {
            env.push_back(std::move(it->second));
            added.erase(it);
        }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (command.confined && ::geteuid() == 0) {
        auto started = start_confined(program.c_str(), argv.data(), envp.data(), command.stdin_pipe ? in.fd[0] : -1,
                                      out.fd[1], errp.fd[1], dir.empty() ? nullptr : dir.c_str(), *command.confined);
        if (!started) return std::move(started).error();
        pid = *started;
    } else if (int rc = ::posix_spawn(&pid, program.c_str(), &sp.actions, &sp.attr, argv.data(), envp.data()); rc != 0) {
        return err(os_error_text(rc));
    }
    // Closed now, so the reader sees the end when the child's copies close.
    ::close(in.take(0));
    ::close(out.take(1));
    ::close(errp.take(1));
    for (int fd : {in.fd[1], out.fd[0], errp.fd[0]})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::unique_ptr<Child>(
        std::make_unique<LinuxChild>(ex, pid, pidfd, in.take(1), out.take(0), errp.take(0)));
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return err(os_error_text(errno));
    // The umask may have taken more than we asked for, never less.
    if (::chmod(dir.c_str(), 0700) != 0) return err(os_error_text(errno));
    return ok();
}

Result<std::filesystem::path> create_unique_private_dir(const std::filesystem::path& parent, std::string_view stem) {
    std::string name = (parent / std::string(stem)).string() + "XXXXXX";
    if (name.find('\0') != std::string::npos) return err(os_error_text(EINVAL));
    // mkdtemp makes it 0700, less only by the umask.
    if (!::mkdtemp(name.data())) return err(os_error_text(errno));
    if (::chmod(name.c_str(), 0700) != 0) {
        const int e = errno;
        ::rmdir(name.c_str());
        return err(os_error_text(e));
    }
    return std::filesystem::path(name);
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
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
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return err(os_error_text(errno));
    return ok();
}

}  // namespace qirv::platform
