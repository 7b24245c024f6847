#pragma once
// Network namespaces for tests that create TUN devices, routes and peers:
// made and removed by the test, named after its pid, never the host's.
//
// Entering one moves the calling thread only, so tests enter before they
// create a runtime: its worker threads then start inside.
//
// Without root or /dev/net/tun the tests skip, except under CI=true, where a
// missing capability is a failure.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qirv::testing::netns {

inline std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        auto p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// Starts argv[0] (a bare name is looked up in the system folders) with
// output to `log` (or /dev/null) and `env` as its whole environment (this
// process's when empty); the child's pid, -1 when it cannot start. `flags`:
// POSIX_SPAWN_SETPGROUP (a process group of its own) or POSIX_SPAWN_SETSID
// (a session of its own).
inline pid_t start(std::vector<std::string> argv, const std::string& log = "/dev/null",
                   std::vector<std::string> env = {}, short flags = 0) {
    if (argv[0].find('/') == std::string::npos) argv[0] = find_program(argv[0]);
    if (argv[0].empty()) return -1;
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.empty() ? environ : envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

inline int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a command to its end; its exit code.
inline int run(std::vector<std::string> argv, const std::string& log = "/dev/null") {
    const pid_t pid = start(std::move(argv), log);
    return pid < 0 ? 127 : wait_exit(pid);
}

// Ends a daemon the test started.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    wait_exit(pid);
}

// Why these tests cannot run here, or empty.
inline std::string missing_capability() {
    if (::geteuid() != 0) return "needs root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
    if (find_program("ip").empty()) return "needs iproute2";
    return {};
}

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

#define QIRV_REQUIRE_TUN_NETNS()                                                   \
    do {                                                                       \
        const auto why_ = ::qirv::testing::netns::missing_capability();       \
        if (!why_.empty()) {                                                   \
            if (::qirv::testing::netns::under_ci()) FAIL() << why_;            \
            GTEST_SKIP() << why_;                                              \
        }                                                                      \
    } while (0)

// A namespace with loopback up, deleted at the end.
class Namespace {
public:
    explicit Namespace(const std::string& tag)
        : name_("q" + tag + std::to_string(::getpid())) {
        ok_ = run({"ip", "netns", "add", name_}) == 0 && run({"ip", "-n", name_, "link", "set", "lo", "up"}) == 0;
    }
    ~Namespace() {
        leave();
        run({"ip", "netns", "del", name_});
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // `ip -n NAME args...`
    int ip(std::vector<std::string> args) const {
        args.insert(args.begin(), {"ip", "-n", name_});
        return run(std::move(args));
    }
    // A command inside the namespace.
    std::vector<std::string> exec(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return argv;
    }

    // Moves the calling thread in; threads it creates afterwards start inside.
    bool enter() {
        if (home_ < 0) home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool in = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return in;
    }
    void leave() {
        if (home_ < 0) return;
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
        home_ = -1;
    }

private:
    std::string name_;
    bool ok_ = false;
    int home_ = -1;
};

// The ends of link_pair's veth pair: the first namespace's and the second's.
inline std::string client_link() { return "va" + std::to_string(::getpid()); }
inline std::string server_link() { return "vb" + std::to_string(::getpid()); }

// Two namespaces joined by a veth pair: `a` gets 10.77.0.1/24, `b` 10.77.0.2/24.
inline bool link_pair(const Namespace& a, const Namespace& b) {
    const std::string va = client_link();
    const std::string vb = server_link();
    return run({"ip", "link", "add", va, "netns", a.name(), "type", "veth", "peer", "name", vb, "netns", b.name()}) ==
               0 &&
           a.ip({"addr", "add", "10.77.0.1/24", "dev", va}) == 0 && b.ip({"addr", "add", "10.77.0.2/24", "dev", vb}) == 0 &&
           a.ip({"link", "set", va, "up"}) == 0 && b.ip({"link", "set", vb, "up"}) == 0;
}

// Addresses behind the server of link_pair: THROUGH_TUNNEL answers only what
// comes out of a tunnel, AROUND_TUNNEL also what comes on the link.
inline constexpr const char* THROUGH_TUNNEL = "198.51.100.1";
inline constexpr const char* AROUND_TUNNEL = "198.51.100.2";

// Puts both on the loopback of `server`, the second namespace of link_pair,
// with a table of its own that drops what comes for THROUGH_TUNNEL on the
// link.
inline bool add_far_addresses(const Namespace& server) {
    return server.ip({"addr", "add", std::string(THROUGH_TUNNEL) + "/32", "dev", "lo"}) == 0 &&
           server.ip({"addr", "add", std::string(AROUND_TUNNEL) + "/32", "dev", "lo"}) == 0 &&
           run(server.exec({"nft", "table inet qirv_test_server { chain input { type filter hook input priority 0; "
                                   "policy accept; iifname \"" + server_link() + "\" ip daddr " + THROUGH_TUNNEL +
                                   " drop; } ; }"})) == 0;
}

}  // namespace qirv::testing::netns
