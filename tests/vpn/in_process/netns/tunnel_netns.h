#pragma once
// Network namespaces for tests that create TUN devices, routes and peers:
// made and removed by the test, named after its pid, never the host's.
//
// Entering one moves the calling thread only, so tests enter before they
// create a runtime: its worker threads then start inside.
//
// Without root or /dev/net/tun the tests skip, except under CI=true, where a
// missing capability is a failure.

#include "hang_guard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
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

// What a command run to its end printed.
inline std::string output_of(std::vector<std::string> argv) {
    const auto file = std::filesystem::temp_directory_path() / ("qirv-output-" + std::to_string(::getpid()));
    std::filesystem::remove(file);
    run(std::move(argv), file.string());
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::filesystem::remove(file);
    return text.str();
}

// Ends a daemon the test started: asked first, killed when it has not
// ended within HANG_GUARD.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    if (qirv::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(10)))
        return;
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
// link and counts what comes for AROUND_TUNNEL there (around_on_the_link).
inline bool add_far_addresses(const Namespace& server) {
    const std::string link = "iifname \"" + server_link() + "\" ip daddr ";
    return server.ip({"addr", "add", std::string(THROUGH_TUNNEL) + "/32", "dev", "lo"}) == 0 &&
           server.ip({"addr", "add", std::string(AROUND_TUNNEL) + "/32", "dev", "lo"}) == 0 &&
           run(server.exec({"nft", "table inet qirv_test_server { counter around { } ; chain input { type filter hook "
                                   "input priority 0; policy accept; " + link + THROUGH_TUNNEL + " drop; " + link +
                                   AROUND_TUNNEL + " counter name \"around\"; } ; }"})) == 0;
}

// Packets of any kind for AROUND_TUNNEL that have come to `server` on the
// link so far; -1 when the count cannot be read.
inline int around_on_the_link(const Namespace& server) {
    const auto listed = output_of(server.exec({"nft", "list", "counter", "inet", "qirv_test_server", "around"}));
    const auto at = listed.find("packets ");
    return at == std::string::npos ? -1 : std::atoi(listed.c_str() + at + 8);
}

// ---- datagrams and marks ----

inline constexpr std::uint16_t COUNTED_PORT = 9;
inline constexpr std::uint16_t MARK_PORT = 7;

// A UDP socket made inside `ns`, bound to `address`:`port`, that never
// blocks; -1 when it cannot be.
inline int bound_udp_socket(Namespace& ns, const std::string& address, std::uint16_t port) {
    int fd = -1;
    std::thread([&] {
        if (!ns.enter()) return;
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        ns.leave();
    }).join();
    return fd;
}

// Datagrams read from `fd` until none is waiting.
inline int drain(int fd) {
    int n = 0;
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
}

// `count` datagrams of `payload` to `address`:`port`, from the calling
// thread's namespace.
inline void send_datagrams(const std::string& address, std::uint16_t port, int count, std::string_view payload) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    for (int i = 0; i < count; ++i)
        (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// One ICMP echo request to `address`, from the calling thread's namespace.
inline void send_echo_request(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    echo.un.echo.id = htons(static_cast<std::uint16_t>(::getpid()));
    // The one's complement sum of the header, whose other words are zero.
    const std::uint32_t sum = (ICMP_ECHO << 8) + ntohs(echo.un.echo.id);
    echo.checksum = htons(static_cast<std::uint16_t>(~((sum & 0xffff) + (sum >> 16))));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    (void)::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// A mark a test sends after the packets it counts, to know when those have
// come as far as they will. Sent by the thread that sent them, bound to one
// CPU, it follows them through the same queues: all the way when it goes to
// their address, and through the link's when it goes to the server's
// address there (where the client's default route sends them). Once the
// mark has arrived, so has whatever of them was going to.
class Mark {
public:
    // Its socket in `server` at `address`:MARK_PORT.
    Mark(Namespace& server, std::string address)
        : address_(std::move(address)), fd_(bound_udp_socket(server, address_, MARK_PORT)) {}
    ~Mark() {
        if (fd_ >= 0) ::close(fd_);
    }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

    bool ok() const { return fd_ >= 0; }

    // `sends`, then the mark, from a thread in `client`; true once the mark
    // has arrived, false when it has not within HANG_GUARD.
    bool after(Namespace& client, const std::function<void()>& sends) {
        drain(fd_);
        std::thread([&] {
            if (!client.enter()) return;
            // One CPU: a veth hands what it is sent to that CPU's queue.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(::sched_getcpu(), &one);
            (void)::sched_setaffinity(0, sizeof one, &one);
            sends();
            send_datagrams(address_, MARK_PORT, 1, "mark");
            client.leave();
        }).join();
        pollfd p{fd_, POLLIN, 0};
        const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(HANG_GUARD);
        return ::poll(&p, 1, static_cast<int>(guard.count())) == 1 && drain(fd_) > 0;
    }

private:
    std::string address_;
    int fd_ = -1;
};

// Of an echo request and five datagrams from `client` to AROUND_TUNNEL, the
// packets that came to `server` on the link, counted once `mark` (at the
// server's address on the link) has come after them; -1 when it did not.
inline int packets_around(Namespace& client, const Namespace& server, Mark& mark) {
    const int before = around_on_the_link(server);
    const bool marked = mark.after(client, [] {
        send_echo_request(AROUND_TUNNEL);
        send_datagrams(AROUND_TUNNEL, COUNTED_PORT, 5, "counted");
    });
    return marked ? around_on_the_link(server) - before : -1;
}

}  // namespace qirv::testing::netns
