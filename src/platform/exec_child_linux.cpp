#include "platform/exec_child_linux.h"

#include "platform/fd_linux.h"
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace qirv::platform::detail {
namespace {

// The steps of a start, in order. The child reports the one that failed;
// what comes before the fork is this process's own.
enum Step : int {
    STEP_FORK,
    STEP_PARENT_DEATH,
    STEP_NAMESPACES,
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
constexpr const char* STEP_NAMES[] = {
    "fork",         "parent death signal", "namespaces", "descriptors",  "capability bounds", "keep capabilities",
    "groups",       "group",               "user",       "capabilities", "ambient capability", "no_new_privs",
    "working folder", "exec"};
static_assert(std::size(STEP_NAMES) == STEP_EXEC + 1);

struct Failure {
    int step = STEP_FORK;
    int error = 0;
};

// A started program's pid, or the step that failed.
struct Outcome {
    pid_t pid = -1;
    Failure failure;
};

// Texts as exec wants them: NUL-ended, listed by pointers that end in null.
class ExecStrings {
public:
    explicit ExecStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
        for (std::string& t : texts_) pointers_.push_back(t.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// The request with every text made before the fork: after it, the child
// makes system calls only, as this process has other threads.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    int in, out, err;
    const char* working_dir;  // null: the caller's
    std::optional<ChildCommand::Confined> confined;
    bool dies_with_us;
    // The calling thread's network and mount namespaces and working folder
    // (-1: not known), which may be other than the launcher's.
    int net_ns, mount_ns, caller_dir;
};

// Signals this process ignores, handles or blocks are back at their
// defaults, none blocked.
void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Closes every descriptor from `first` on but `keep`. Without close_range
// (kernels before 5.9) the open ones are read from /proc, else every number
// up to the limit is closed.
bool close_from(int first, int keep) {
    auto close_range_of = [](long low, long high) {
        return low > high || ::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0;
    };
    const long top = ~0U;
    const bool closed = keep < first ? close_range_of(first, top)
                                     : close_range_of(first, keep - 1L) && close_range_of(keep + 1L, top);
    if (closed) return true;
    if (errno != ENOSYS) return false;
    const int dir = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        bool again = true, failed = false;
        // Closing while reading may hide entries: read again until a pass closes nothing.
        while (again && !failed) {
            again = false;
            ::lseek(dir, 0, SEEK_SET);
            long n;
            while ((n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
                for (long at = 0; at < n;) {
                    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                    at += entry->d_reclen;
                    long fd = 0;
                    const char* c = entry->d_name;
                    for (; *c >= '0' && *c <= '9' && fd <= top; ++c) fd = fd * 10 + (*c - '0');
                    if (*c != '\0' || c == entry->d_name || fd < first || fd == keep || fd == dir) continue;
                    ::close(static_cast<int>(fd));
                    again = true;
                }
            }
            failed = n < 0;
        }
        ::close(dir);
        if (!failed) return true;
    }
    rlimit limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
    const rlim_t end = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 20);
    for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd)
        if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
    return true;
}

// Whether the namespace `fd` names is the one at `own` or could be joined.
bool join(int fd, int type, const char* own) {
    if (fd < 0) return true;
    struct stat theirs {}, ours {};
    if (::fstat(fd, &theirs) == 0 && ::stat(own, &ours) == 0 && theirs.st_dev == ours.st_dev &&
        theirs.st_ino == ours.st_ino)
        return true;
    return ::setns(fd, type) == 0;
}

// What the child reports before it gives up; after the fork every step is
// fatal.
struct Reporter {
    int report;
    [[noreturn]] void operator()(Step step) const {
        const Failure failure{step, errno};
        (void)!::write(report, &failure, sizeof failure);
        ::_exit(127);
    }
};

// Becomes the confined account, keeping of root's powers only
// CAP_NET_ADMIN.
void confine(ChildCommand::Confined who, const Reporter& fail) {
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
}

// The child's side, from the fork to the exec.
[[noreturn]] void in_child(const ChildSetup& setup, pid_t parent, int report) {
    const Reporter fail{report};
    if (setup.dies_with_us) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(STEP_PARENT_DEATH);
        // This process may have ended before the signal was asked for.
        if (::getppid() != parent) ::_exit(127);
    }
    // Where the caller would have forked it: a thread may have entered
    // namespaces of its own (joining a mount namespace moves to its root).
    if (!join(setup.net_ns, CLONE_NEWNET, "/proc/self/ns/net") ||
        !join(setup.mount_ns, CLONE_NEWNS, "/proc/self/ns/mnt") ||
        (setup.caller_dir >= 0 && ::fchdir(setup.caller_dir) != 0))
        fail(STEP_NAMESPACES);
    // A group of its own lets its end take whatever it started too.
    ::setpgid(0, 0);
    reset_signals();
    const int in = setup.in >= 0 ? setup.in : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(setup.out, 1) < 0 || ::dup2(setup.err, 2) < 0) fail(STEP_DESCRIPTORS);
    // What this process inherited without close-on-exec stays here; the
    // report's end closes at the exec by itself.
    if (!close_from(3, report)) fail(STEP_DESCRIPTORS);
    if (setup.confined) confine(*setup.confined, fail);
    if (setup.working_dir && ::chdir(setup.working_dir) != 0) fail(STEP_WORKING_FOLDER);
    ::execve(setup.program, setup.argv, setup.envp);
    fail(STEP_EXEC);
}

Outcome fork_and_exec(const ChildSetup& setup) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, {STEP_FORK, errno}};
    Fd report_read(ends[0]), report_write(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return {-1, {STEP_FORK, errno}};
    if (pid == 0) in_child(setup, parent, report_write.get());
    report_write.reset();
    // The pipe closes at the exec; a report means the child gave up.
    Failure failure;
    ssize_t n;
    while ((n = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (n == 0) return {pid, {}};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof failure) || failure.step <= STEP_FORK || failure.step > STEP_EXEC)
        return {-1, {STEP_FORK, EIO}};
    return {-1, failure};
}

// The thread every program is forked on. PR_SET_PDEATHSIG ends a program
// when the thread that forked it ends, not the process: forked here, a
// program that dies with us dies with this process, whichever thread asked
// for it and however soon that thread ends.
class Launcher {
public:
    explicit Launcher(pid_t owner) : owner_(owner), thread_([this] { serve(); }) {}

    // Only a launcher that lost the race to be this process's ends.
    ~Launcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        posted_.notify_one();
        thread_.join();
    }

    // Throws std::system_error when no thread can be made.
    static Launcher& of_this_process();

    Outcome start(const ChildSetup& setup) {
        Job job{&setup};
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        posted_.notify_one();
        answered_.wait(lock, [&] { return job.done; });
        return job.outcome;
    }

private:
    struct Job {
        const ChildSetup* setup;
        Outcome outcome;
        bool done = false;
    };

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            posted_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            const Outcome outcome = fork_and_exec(*job->setup);
            lock.lock();
            job->outcome = outcome;
            job->done = true;
            answered_.notify_all();
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable posted_, answered_;
    std::deque<Job*> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts serving at once
};

constinit std::atomic<Launcher*> current_launcher{nullptr};

Launcher& Launcher::of_this_process() {
    // A process made by fork (a test's death test) has none of its parent's
    // threads: it makes a launcher of its own and leaves the parent's copy
    // alone, whose lock some other thread may have held at the fork.
    const pid_t self = ::getpid();
    Launcher* seen = current_launcher.load(std::memory_order_acquire);
    while (!seen || seen->owner_ != self) {
        auto fresh = std::make_unique<Launcher>(self);
        if (current_launcher.compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel))
            return *fresh.release();
    }
    return *seen;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<pid_t> exec_child(const ExecRequest& request) {
    // A NUL would silently cut the text short.
    if (has_nul(request.program)) return err("the program path holds a NUL byte");
    for (const std::string& a : request.args)
        if (has_nul(a)) return err("an argument holds a NUL byte");
    if (has_nul(request.working_dir)) return err("the working folder holds a NUL byte");

    const std::string program(request.program);
    const std::string dir(request.working_dir);
    std::vector<std::string> args{program};
    args.insert(args.end(), request.args.begin(), request.args.end());
    const ExecStrings argv(std::move(args));
    const std::optional<ExecStrings> envp =
        request.environment ? std::optional<ExecStrings>(std::in_place, *request.environment) : std::nullopt;
    const Fd net(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const Fd mount(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
    const Fd caller_dir(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const ChildSetup setup{.program = program.c_str(),
                           .argv = argv.get(),
                           .envp = envp ? envp->get() : environ,
                           .in = request.in,
                           .out = request.out,
                           .err = request.err,
                           .working_dir = dir.empty() ? nullptr : dir.c_str(),
                           .confined = request.confined,
                           .dies_with_us = request.dies_with_us,
                           .net_ns = net.get(),
                           .mount_ns = mount.get(),
                           .caller_dir = caller_dir.get()};

    Outcome outcome;
    try {
        outcome = Launcher::of_this_process().start(setup);
    } catch (const std::system_error& e) {
        return err(os_error_text(e.code().value()));
    }
    if (outcome.pid >= 0) return outcome.pid;
    const Failure& f = outcome.failure;
    if (request.confined && f.step > STEP_FORK && f.step < STEP_EXEC)
        return err(std::string("confine (") + STEP_NAMES[f.step] + "): " + os_error_text(f.error));
    return err(os_error_text(f.error));
}

std::uint32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 255u;
}

}  // namespace qirv::platform::detail
