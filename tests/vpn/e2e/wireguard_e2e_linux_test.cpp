// A WireGuard tunnel end to end: wireguard-go serves in one network
// namespace, our engine is the client in another, first in this process and
// then behind qirvvpnd driven through DaemonBackend. A target address on the
// server answers only what arrives through the tunnel. Afterwards the
// client's routes, DNS and firewall must be exactly as before.
//
// Everything the engine changes happens inside namespaces made here: the
// client's network namespace, and a mount namespace whose /etc/resolv.conf
// is a file of the test.

#include "vpn/in_process/netns/tunnel_netns.h"

#include "hang_guard.h"
#include "test_contexts.h"
#include "e2e/console_daemon.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "vpn/daemon.h"
#include "vpn/in_process/engine/engine.h"
#include "vpn/in_process/system/routing.h"
#include "vpn/parser.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace qirv::vpn {
namespace {

namespace fs = std::filesystem;
namespace nn = qirv::testing::netns;
using qirv::testing::e2e::console_daemon_argv;
using qirv::testing::e2e::wait_until_serving;
using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;
using Clock = std::chrono::steady_clock;

constexpr const char* TARGET = "10.78.0.1";  // on the server, answers tunnel traffic only
constexpr std::uint16_t ECHO_PORT = 7007;
// Snapshots compare this text byte for byte, so the comment line and the search line must survive
// a connect and disconnect as well as the nameserver.
const std::string ORIGINAL_RESOLV = "# the client namespace's own\nnameserver 10.77.0.2\nsearch e2e.test\n";

std::string read_text(const fs::path& p) {
    // A file that cannot be read gives the same empty text as an empty one; callers that need to
    // tell them apart must check for content.
    auto r = platform::read_file(p);
    return r ? std::string(r->begin(), r->end()) : std::string();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A command's standard output and error.
std::string capture(std::vector<std::string> argv, const fs::path& scratch) {
    // Removed first, so that a command that writes nothing leaves an empty text and not the output
    // of the previous capture into the same scratch file. The exit code is dropped; failures show
    // up as text that does not match.
    fs::remove(scratch);
    nn::run(std::move(argv), scratch.string());
    return read_text(scratch);
}

ino_t ns_inode(const char* path) {
    struct stat st {};
    // Two paths to the same namespace have the same inode, which makes the number an identity to
    // compare. 0 stands for a path that could not be read.
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

// Moves the calling thread (for good) into the named network namespace.
bool enter_net(const std::string& name) {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // setns moves just the calling thread, and threads it starts later inherit the namespace.
    // Callers therefore do this on a thread made for the purpose, so the test's main thread stays
    // where it was.
    const bool in = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return in;
}

// Sends `size` bytes to the echo server through whatever route applies and
// reads them back; the empty text on success.
std::string tcp_echo(std::size_t size, std::chrono::milliseconds limit) {
    // Non-blocking, so that connect, send and recv return at once and poll is the one place that
    // waits.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return "socket";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ECHO_PORT);
    ::inet_pton(AF_INET, TARGET, &to.sin_addr);
    const auto end = Clock::now() + limit;
    // Waits for the time left until `end`, worked out anew on each call, so all waits together
    // stay within `limit`. poll also returns 1 for an error or hang-up; the getsockopt or recv
    // that follows then tells which.
    auto wait = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, static_cast<int>(left)) == 1;
    };
    std::string why;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) why = "connect";
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // A socket turns writable when a pending connect ends, whether it worked or not; SO_ERROR
    // holds the outcome, and 0 means connected.
    if (why.empty() && (!wait(POLLOUT) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0))
        why = "connect timed out or refused";
    std::vector<std::uint8_t> out(size), in;
    // The fixed seed gives the same bytes on each run, and bytes that vary let the final
    // comparison notice loss, reordering or corruption that a count would miss.
    std::mt19937 rng(7);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    std::size_t sent = 0;
    std::vector<std::uint8_t> buf(65536);
    // Sending and reading take turns. The echo server sends back on a blocking socket before it
    // reads on, so pushing the whole megabyte without reading could fill the buffers both ways and
    // stall both ends.
    while (why.empty() && in.size() < size) {
        if (sent < size) {
            const auto n = ::send(fd, out.data() + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        // Waiting for input is enough even with bytes still to send: what has gone out comes back,
        // and its arrival starts the next round with another send.
        if (!wait(POLLIN)) {
            why = "no echo in time (" + std::to_string(in.size()) + " of " + std::to_string(size) + ")";
            break;
        }
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        // EAGAIN just means another round; 0 is the server closing before all bytes were back.
        if (n == 0 || (n < 0 && errno != EAGAIN)) why = "connection closed";
        if (n > 0) in.insert(in.end(), buf.begin(), buf.begin() + n);
    }
    ::close(fd);
    if (why.empty() && in != out) why = "echo differs";
    return why;
}

bool ping(const std::function<std::vector<std::string>(std::vector<std::string>)>& where) {
    // `where` turns the command into one that runs in the client's namespace: unchanged when the
    // caller is already inside, prefixed when it is not. One packet with a one second wait, so a
    // false result costs about a second.
    return nn::run(where({"ping", "-c", "1", "-W", "1", "-n", "-q", TARGET})) == 0;
}

// The client's state the engine may change and must put back.
struct Snapshot {
    std::string routes4, routes6, rules, firewall, resolv;
    // Equality is plain text equality of the five captures, so even a route that comes back with
    // another metric or attribute counts as a difference.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// gtest uses this to print both sides when a comparison of snapshots fails.
std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    return os << "routes4:\n"
              << s.routes4 << "routes6:\n"
              << s.routes6 << "rules:\n"
              << s.rules << "firewall:\n"
              << s.firewall << "resolv.conf:\n"
              << s.resolv;
}

// wireguard-go as the server in namespace `s`, the client namespace `c`
// behind it with its default route through it, an echo server on TARGET.
class WireGuardPeers : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_TUN_NETNS();
        for (const char* p : {"wireguard-go", "wg", "nft", "ping", "unshare"})
            if (nn::find_program(p).empty()) {
                // On CI a missing program fails the test, so a run there cannot pass by skipping
                // it; elsewhere the test is skipped.
                if (nn::under_ci()) FAIL() << "needs " << p;
                GTEST_SKIP() << "needs " << p;
            }
        std::random_device rd;
        // The pid and a random number keep runs at the same time, and folders left by earlier
        // ones, apart.
        dir_ = fs::temp_directory_path() / ("qirv-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir_);
        resolv_ = dir_ / "resolv.conf";
        write_text(resolv_, ORIGINAL_RESOLV);
        // The engine's record of changes, in a folder of the test's own.
        ::setenv("QIRVVPN_STATE_DIR", (dir_ / "state").c_str(), 1);

        ASSERT_TRUE(client_.ok() && server_.ok());
        ASSERT_TRUE(nn::link_pair(client_, server_));
        ASSERT_EQ(client_.ip({"route", "add", "default", "via", "10.77.0.2"}), 0);
        // The link-local address settles after duplicate detection; the
        // comparison of the client's routes must not see it arrive.
        (void)eventually(
            [&] {
                const auto addrs = capture({"ip", "-n", client_.name(), "-6", "addr", "show", "scope", "link"}, dir_ / "a");
                return addrs.find("inet6") != std::string::npos && addrs.find("tentative") == std::string::npos;
            },
            10ms);
        ASSERT_EQ(server_.ip({"addr", "add", std::string(TARGET) + "/32", "dev", "lo"}), 0);
        // Forwarding is off in the server namespace, so the target is reached
        // only as the server's own address; it drops what did not come
        // through the tunnel.
        const fs::path filter = dir_ / "filter.nft";
        write_text(filter, "table inet qirv_e2e {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                           "  ip daddr " + std::string(TARGET) + " iifname != \"" + wg_if_ + "\" drop\n }\n}\n");
        ASSERT_EQ(nn::run(server_.exec({"nft", "-f", filter.string()})), 0);

        const std::string server_key = capture({"wg", "genkey"}, dir_ / "k1");
        const std::string client_key = capture({"wg", "genkey"}, dir_ / "k2");
        write_text(dir_ / "server.key", server_key);
        write_text(dir_ / "client.key", client_key);
        // The folder is passed as $0 and not pasted into the script, so its characters need no
        // quoting. `wg pubkey` reads the private key from standard input, and && makes a failure
        // of either half fail the step.
        ASSERT_EQ(nn::run({"sh", "-c", "wg pubkey < \"$0/server.key\" > \"$0/server.pub\" && "
                                       "wg pubkey < \"$0/client.key\" > \"$0/client.pub\"",
                           dir_.string()}),
                  0);
        auto trim = [](std::string s) {
            while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
            return s;
        };
        write_text(dir_ / "server.conf", "[Interface]\nPrivateKey = " + trim(server_key) +
                                             "\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                                             trim(read_text(dir_ / "client.pub")) + "\nAllowedIPs = 10.66.0.2/32\n");
        client_profile_ = "[Interface]\nPrivateKey = " + trim(client_key) +
                          "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n[Peer]\nPublicKey = " +
                          trim(read_text(dir_ / "server.pub")) +
                          "\nEndpoint = 10.77.0.2:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";

        // The UAPI socket lives on the shared file system: the name carries the pid.
        wg_pid_ = nn::start(server_.exec({"wireguard-go", "-f", wg_if_}), (dir_ / "wireguard-go.log").string());
        ASSERT_GT(wg_pid_, 0);
        const fs::path uapi = "/var/run/wireguard/" + wg_if_ + ".sock";
        // `wg setconf` talks to wireguard-go through this socket, so configuring the device has to
        // wait until it exists.
        ASSERT_TRUE(qirv::testing::eventually([&] { return fs::exists(uapi); }, 10ms)) << read_text(dir_ / "wireguard-go.log");
        ASSERT_EQ(nn::run(server_.exec({"wg", "setconf", wg_if_, (dir_ / "server.conf").string()})), 0);
        ASSERT_EQ(server_.ip({"addr", "add", "10.66.0.1/24", "dev", wg_if_}), 0);
        ASSERT_EQ(server_.ip({"link", "set", wg_if_, "up"}), 0);

        // Has to come after the target address is on lo, because the echo server binds to that
        // address.
        start_echo_server();
        ASSERT_GE(listen_fd_, 0) << "echo server";
        // Taken on the test's main thread, which does not change namespaces, as the values that
        // in_client_namespaces must differ from.
        host_net_ = ns_inode("/proc/self/ns/net");
        host_mnt_ = ns_inode("/proc/self/ns/mnt");
    }

    void TearDown() override {
        // The echo thread is told to stop and joined before its listening socket is closed, since
        // it polls that descriptor. gtest calls this after a skipped or failed SetUp too, hence
        // the checks for a thread, socket or folder that was not made.
        stop_ = true;
        if (echo_.joinable()) echo_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        nn::stop(wg_pid_);
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Echoes every connection until the test ends.
    void start_echo_server() {
        // 0 while starting, 1 once listening, -1 on failure. It lives on this function's stack,
        // and the thread writes it once, before it goes on to serve.
        std::atomic<int> ready{0};
        echo_ = std::thread([this, &ready] {
            // A socket belongs to the namespace its thread is in when it is made, so the move has
            // to come first.
            if (!enter_net(server_.name())) {
                ready = -1;
                return;
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(ECHO_PORT);
            ::inet_pton(AF_INET, TARGET, &at.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0) {
                ::close(fd);
                ready = -1;
                return;
            }
            // Stored before `ready` is set, so that SetUp finds a valid descriptor as soon as the
            // wait below ends.
            listen_fd_ = fd;
            ready = 1;
            std::vector<std::uint8_t> buf(65536);
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                // The 100 ms limit is how soon an idle server notices stop_.
                if (::poll(&p, 1, 100) != 1) continue;
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                for (;;) {
                    pollfd q{c, POLLIN, 0};
                    // Connections are served one after another; others wait in the listen queue.
                    // Five seconds without data end one, so a client that went silent cannot hold
                    // up the next for good.
                    if (stop_ || ::poll(&q, 1, 5000) != 1) break;
                    const auto n = ::recv(c, buf.data(), buf.size(), 0);
                    if (n <= 0 || ::send(c, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                ::close(c);
            }
        });
        (void)eventually([&] { return ready != 0; }, 1ms);
        // The thread has already returned in this case, and listen_fd_ is still -1, which is what
        // SetUp checks.
        if (ready < 0) echo_.join();
    }

    Snapshot snapshot(const fs::path& resolv) {
        const fs::path scratch = dir_ / "capture";
        Snapshot s;
        // `table all` takes in tables beside the main one, where policy routing would leave its
        // traces. `ip -n` names the namespace, so this works from threads inside and outside it.
        s.routes4 = capture({"ip", "-n", client_.name(), "-4", "route", "show", "table", "all"}, scratch);
        s.routes6 = capture({"ip", "-n", client_.name(), "-6", "route", "show", "table", "all"}, scratch);
        s.rules = capture({"ip", "-n", client_.name(), "rule", "show"}, scratch);
        s.firewall = capture(client_.exec({"nft", "list", "ruleset"}), scratch);
        // Outside the client's mount namespace this must be the test's own file, as
        // /etc/resolv.conf there is the host's.
        s.resolv = read_text(resolv);
        return s;
    }

    SplitPolicy policy(int extra_bypass_rules = 0) const {
        SplitPolicy p;
        p.default_action = SplitAction::Tunnel;
        p.nets = {{"10.79.0.0/24", SplitAction::Bypass}};
        for (int i = 0; i < extra_bypass_rules; ++i)
            p.nets.push_back({"10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".0/24",
                              SplitAction::Bypass});
        return p;
    }

    // Runs `body` on a thread inside the client's network namespace and a
    // mount namespace whose /etc/resolv.conf is the test's file.
    void in_client_namespaces(const std::function<void()>& body) {
        // The thread is joined at once, so `body` may use the caller's locals by reference. A
        // failed ASSERT leaves only the lambda it stands in, and the caller goes on after the
        // join, so the closing snapshot comparison still runs.
        std::thread([&] {
            ASSERT_TRUE(enter_net(client_.name()));
            ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
            // Makes the mounts private first: on systems where / is shared, the bind mount of the
            // next step would otherwise spread to the host's /etc/resolv.conf.
            ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            ASSERT_EQ(::mount(resolv_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
            // Never touch the host's own network or files.
            ASSERT_NE(ns_inode("/proc/thread-self/ns/net"), host_net_);
            // thread-self is needed here, because /proc/self shows the namespaces of the process's
            // main thread, which has not moved. These checks come before `body`, so nothing runs
            // if the move did not happen.
            ASSERT_NE(ns_inode("/proc/thread-self/ns/mnt"), host_mnt_);
            body();
        }).join();
    }

    // The device the client's namespace sends `addr` through.
    std::string route_device(const std::string& addr) {
        const auto out = capture({"ip", "-n", client_.name(), "-o", "route", "get", addr}, dir_ / "route");
        const auto at = out.find(" dev ");
        if (at == std::string::npos) return "none: " + out;
        const auto rest = out.substr(at + 5);
        return rest.substr(0, rest.find(' '));
    }

    // In the client's namespace (from a thread that is not).
    std::vector<std::string> in_client(std::vector<std::string> argv) const { return client_.exec(std::move(argv)); }

    nn::Namespace client_{"e2c"};
    nn::Namespace server_{"e2s"};
    // Interface names hold at most 15 characters; the three letters leave enough room for a pid.
    const std::string wg_if_ = "wgs" + std::to_string(::getpid());
    fs::path dir_;
    fs::path resolv_;
    std::string client_profile_;
    pid_t wg_pid_ = -1;
    std::thread echo_;
    // Written by the echo thread and read by the test's thread; -1 until the server listens.
    std::atomic<int> listen_fd_{-1};
    std::atomic<bool> stop_{false};
    ino_t host_net_ = 0;
    ino_t host_mnt_ = 0;
};

// Polls until the tunnel has received something (the handshake answer).
template <class Backend>
VpnStatus wait_for_traffic(rt::Runtime& rt, Backend& backend) {
    VpnStatus s;
    (void)eventually(
        [&] {
            s = rt.block_on(backend.status());
            // A state other than Connected ends the wait too, so a tunnel that went down is
            // reported at once and does not use up the whole limit.
            return s.state != ConnectionState::Connected || s.bytes_rx > 0;
        },
        10ms);
    return s;
}

TEST_F(WireGuardPeers, InProcessEngineCarriesTrafficAndPutsEverythingBack) {
    // Taken before the engine exists; the same capture after the client thread has ended must
    // equal it.
    const Snapshot before = snapshot(resolv_);
    // The client thread and every thread it makes (the runtime's, the
    // programs the engine starts) live in the client's network namespace and
    // in a mount namespace where /etc/resolv.conf is the test's file.
    in_client_namespaces([&] {
        ASSERT_EQ(read_text("/etc/resolv.conf"), ORIGINAL_RESOLV);

        auto self = [](std::vector<std::string> argv) { return argv; };
        // Shows that the server's filter works. If the target answered here, the successful pings
        // and echoes further down would prove nothing about the tunnel.
        EXPECT_FALSE(ping(self)) << "the target answered traffic from outside the tunnel";

        rt::Runtime rt;
        auto engine = in_process::new_in_process_backend();
        ASSERT_TRUE(rt.block_on(engine->set_split_policy(policy())));
        ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
        // A generous deadline, so a slow machine does not turn the connect into a timeout.
        ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(HANG_GUARD)));
        auto config = parse_wireguard_ini(client_profile_);
        ASSERT_TRUE(config) << config.error().message;

        const auto start = Clock::now();
        auto r = rt.block_on(engine->connect(std::move(*config)));
        const auto up = Clock::now();
        ASSERT_TRUE(r) << r.error().message;
        std::string why = "not tried";
        // The first text is not empty, so the loop runs at least once. A try that times out is
        // repeated, up to 100 times 200 ms or about 20 seconds, for the case that the tunnel needs
        // a moment before it carries data.
        for (int i = 0; i < 100 && !why.empty(); ++i) why = tcp_echo(1, 200ms);
        const auto first_byte = Clock::now();
        EXPECT_EQ(why, "");
        auto ms = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count(); };
        std::cout << "connect returned after " << ms(up) << " ms; first byte back through the tunnel after "
                  << ms(first_byte) << " ms\n";

        auto s = wait_for_traffic(rt, *engine);
        EXPECT_EQ(s.state, ConnectionState::Connected);
        EXPECT_GT(s.bytes_rx, 0u);
        EXPECT_TRUE(ping(self));
        EXPECT_EQ(tcp_echo(1 << 20, HANG_GUARD), "");
        EXPECT_NE(read_text("/etc/resolv.conf").find("nameserver 10.66.0.1\n"), std::string::npos);
        const Snapshot during = snapshot(resolv_);
        EXPECT_NE(during.firewall.find("qirvvpn_killswitch"), std::string::npos) << during;
        EXPECT_NE(during.routes4, before.routes4);
        s = rt.block_on(engine->status());
        // The megabyte sent by the echo has to show in the tunnel's own counter; had it taken
        // another way, the count would stay below 1048576.
        EXPECT_GT(s.bytes_tx, 1u << 20);

        ASSERT_TRUE(rt.block_on(engine->disconnect()));
        EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Disconnected);
        EXPECT_FALSE(ping(self));
    });
    // Compared once the engine and its runtime are gone, so changes made by their destruction
    // would show as well.
    EXPECT_EQ(snapshot(resolv_), before);
}

TEST_F(WireGuardPeers, WithoutADefaultRouteTheTunnelStillCarriesTheTraffic) {
    // The server is on the directly attached network; nothing else is reachable.
    ASSERT_EQ(client_.ip({"route", "del", "default"}), 0);
    const Snapshot before = snapshot(resolv_);
    in_client_namespaces([&] {
        // Without a default route the target has no route at all; the same call has to succeed
        // once the tunnel is up.
        EXPECT_NE(tcp_echo(1, 300ms), "");
        rt::Runtime rt;
        auto engine = in_process::new_in_process_backend();
        ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(HANG_GUARD)));
        auto config = parse_wireguard_ini(client_profile_);
        ASSERT_TRUE(config);
        auto r = rt.block_on(engine->connect(std::move(*config)));
        ASSERT_TRUE(r) << r.error().message;
        // Connected means traffic goes into the tunnel.
        std::string why = "not tried";
        for (int i = 0; i < 100 && !why.empty(); ++i) why = tcp_echo(1, 200ms);
        EXPECT_EQ(why, "");
        ASSERT_TRUE(rt.block_on(engine->disconnect()));
    });
    EXPECT_EQ(snapshot(resolv_), before);
}

// The real engine whose routing step, once its routes are in, waits until
// the test lets it go on: a bring-up held half-way.
class HeldBringUp : public WireGuardPeers {
protected:
    std::shared_ptr<in_process::InProcessBackend> engine() {
        in_process::EngineOptions o;
        // Does the real routing work first and then blocks the bring-up, so the test sees true
        // routes in place while connect is unfinished. The lambda keeps `this`, so the fixture has
        // to outlive the engine.
        o.install_routing = [this](const in_process::RoutingRequest& r) {
            auto out = in_process::install_routing(r);
            {
                std::unique_lock lock(mu_);
                routed_ = true;
                cv_.notify_all();
                // The wait gives up mu_ while it sleeps, which lets wait_routed and release take
                // it. The result is handed on unchanged afterwards.
                cv_.wait(lock, [this] { return released_; });
            }
            return out;
        };
        return std::make_shared<in_process::InProcessBackend>(std::move(o));
    }
    void wait_routed() {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, HANG_GUARD, [this] { return routed_; }));
    }
    void release() {
        std::lock_guard lock(mu_);
        // Stays true from here on, so a later bring-up of the same engine would pass without
        // stopping.
        released_ = true;
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool routed_ = false;
    bool released_ = false;
};

TEST_F(HeldBringUp, DisconnectMidBringUpReturnsOnlyOnceEverythingIsBackAndTheLockdownCameFirst) {
    const Snapshot before = snapshot(resolv_);
    in_client_namespaces([&] {
        rt::Runtime rt;
        auto e = engine();
        ASSERT_TRUE(rt.block_on(e->set_split_policy(policy(400))));
        ASSERT_TRUE(rt.block_on(e->set_kill_switch(true)));
        ASSERT_TRUE(rt.block_on(e->set_connect_timeout(HANG_GUARD)));
        auto config = parse_wireguard_ini(client_profile_);
        ASSERT_TRUE(config);
        // The test's thread is about to block in wait_routed without driving the runtime, so the
        // runtime has to be running by itself for connect to reach the routing step.
        rt.start();
        auto connecting = rt::spawn(rt.executor(), e->connect(std::move(*config)));
        wait_routed();
        // The lockdown is in force while the tunnel is still coming up.
        const Snapshot during = snapshot(resolv_);
        EXPECT_NE(during.firewall.find("qirvvpn_killswitch"), std::string::npos) << during;
        EXPECT_NE(during.routes4, before.routes4);

        qirv::testing::SteppedContext stepped;
        // Runs on a context that the test steps itself, apart from the runtime that carries the
        // held connect, so settle() can show where the disconnect stops.
        auto disconnecting = stepped.spawn(e->disconnect());
        stepped.settle();
        // As far as it goes: it waits for the bring-up, which has not ended.
        EXPECT_FALSE(disconnecting.is_finished());
        // Only now may the bring-up go on; released earlier, the check above could find the
        // disconnect already finished.
        release();
        ASSERT_TRUE(stepped.finish(disconnecting));
        ASSERT_TRUE(disconnecting.wait_for(HANG_GUARD));
        // Everything is back the moment the disconnect returns.
        EXPECT_EQ(snapshot(resolv_), before);
        auto r = connecting.wait_for(HANG_GUARD);
        // The overtaken connect must report failure, even though its routing step succeeded.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "connection superseded by a newer request");
        EXPECT_EQ(rt.block_on(e->status()).state, ConnectionState::Disconnected);
    });
    EXPECT_EQ(snapshot(resolv_), before);
}

#ifdef QIRVVPND_PATH

// qirvvpnd --console in the client's namespace, with its own resolv.conf.
class DaemonPeers : public WireGuardPeers {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WireGuardPeers::SetUp());
        // A skip in the base SetUp returns only from that function, so without this check the
        // daemon would be started on a half-built fixture.
        if (IsSkipped()) return;
        // The socket and the pid files lie in the test's own folder. The variables are set before
        // the daemon starts, because a child takes its environment over at its start.
        socket_ = (dir_ / "qirvvpnd.sock").string();
        ::setenv("QIRVVPN_PIPE_NAME", socket_.c_str(), 1);
        ::setenv("QIRVVPN_OPENVPN_PIDFILE", (dir_ / "ovpn.pid").c_str(), 1);
        ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", (dir_ / "occ.pid").c_str(), 1);
        ::setenv("QIRV_LOG_STYLE", "never", 1);
        backend_ = std::make_shared<DaemonBackend>(socket_);
        start_daemon();
    }

    void start_daemon() {
        daemon_ = nn::start(console_daemon_argv(in_client({}), resolv_, QIRVVPND_PATH), log_path().string());
        ASSERT_GT(daemon_, 0);
        // The socket file alone is no proof, as one may be left from a killed daemon; a call has
        // to be answered too. That call also gives each newly started daemon the long connect
        // deadline.
        const bool serving = wait_until_serving(
            [&] { return fs::exists(socket_) && rt_.block_on(backend_->set_connect_timeout(HANG_GUARD)); });
        if (!serving) FAIL() << "qirvvpnd did not serve:\n" << read_text(log_path());
    }
    void TearDown() override {
        // The daemon goes first, while the server, the namespaces and the folder it works with are
        // still there.
        nn::stop(daemon_);
        ::unsetenv("QIRVVPN_PIPE_NAME");
        WireGuardPeers::TearDown();
    }

    fs::path log_path() const { return dir_ / "qirvvpnd.log"; }

    // Connects through the daemon and checks that traffic flows.
    void connect_and_check() {
        ASSERT_TRUE(rt_.block_on(backend_->set_split_policy(policy())));
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
        auto config = parse_wireguard_ini(client_profile_);
        ASSERT_TRUE(config) << config.error().message;
        const auto start = Clock::now();
        auto r = rt_.block_on(backend_->connect(std::move(*config)));
        const auto up = Clock::now();
        ASSERT_TRUE(r) << r.error().message << "\n" << read_text(log_path());
        std::string first = "not tried";
        // Only a thread of its own enters the client's namespace, so the test's thread stays
        // outside. If the move fails, the text stays "not tried" and the check after the join
        // fails.
        std::thread([&] {
            if (!enter_net(client_.name())) return;
            for (int i = 0; i < 100 && !first.empty(); ++i) first = tcp_echo(1, 200ms);
        }).join();
        const auto first_byte = Clock::now();
        EXPECT_EQ(first, "");
        auto ms = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count(); };
        std::cout << "through qirvvpnd: connect returned after " << ms(up)
                  << " ms; first byte back through the tunnel after " << ms(first_byte) << " ms\n";
        auto s = wait_for_traffic(rt_, *backend_);
        EXPECT_EQ(s.state, ConnectionState::Connected);
        EXPECT_GT(s.bytes_rx, 0u);
        EXPECT_TRUE(s.kill_switch);
        EXPECT_TRUE(ping([this](std::vector<std::string> a) { return in_client(std::move(a)); }));
        std::string why;
        std::thread([&] {
            if (!enter_net(client_.name())) {
                why = "cannot enter the client namespace";
                return;
            }
            why = tcp_echo(1 << 20, HANG_GUARD);
        }).join();
        EXPECT_EQ(why, "");
        // Read from outside through the test's path: it is the file that the daemon sees as its
        // /etc/resolv.conf.
        EXPECT_NE(read_text(resolv_).find("nameserver 10.66.0.1\n"), std::string::npos);
        EXPECT_NE(snapshot(resolv_).firewall.find("qirvvpn_killswitch"), std::string::npos);
    }

    std::string socket_;
    pid_t daemon_ = -1;
    rt::Runtime rt_;
    std::shared_ptr<DaemonBackend> backend_;
};

TEST_F(DaemonPeers, DaemonCarriesTrafficAndDisconnectPutsEverythingBack) {
    const Snapshot before = snapshot(resolv_);
    EXPECT_FALSE(ping([this](std::vector<std::string> a) { return in_client(std::move(a)); }));
    connect_and_check();
    ASSERT_TRUE(rt_.block_on(backend_->disconnect()));
    EXPECT_EQ(rt_.block_on(backend_->status()).state, ConnectionState::Disconnected);
    EXPECT_EQ(snapshot(resolv_), before);
    EXPECT_FALSE(ping([this](std::vector<std::string> a) { return in_client(std::move(a)); }));
}

TEST_F(DaemonPeers, SigtermDuringATunnelPutsEverythingBack) {
    const Snapshot before = snapshot(resolv_);
    connect_and_check();
    ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
    // An exit code of 0 shows that the daemon handled the signal; dying from it would not give
    // that.
    EXPECT_EQ(nn::wait_exit(daemon_), 0) << read_text(log_path());
    // The process has been waited for and its pid may be used again, so TearDown must not stop it
    // by that number.
    daemon_ = -1;
    EXPECT_EQ(snapshot(resolv_), before) << read_text(log_path());
}

// A client of the daemon on a thread of its own (a second window, a second click).
std::thread client_call(const std::string& socket, std::function<asio::awaitable<Result<void>>(VpnBackend&)> call,
                        Result<void>& out) {
    // The socket path and the call are copied into the thread, but `out` is a reference: it has to
    // outlive the thread, and may be read only after the join.
    return std::thread([socket, call, &out] {
        rt::Runtime rt;
        DaemonBackend backend(socket);
        out = rt.block_on(call(backend));
    });
}

TEST_F(DaemonPeers, SigtermDuringABringUpWithManyRulesPutsEverythingBack) {
    const Snapshot before = snapshot(resolv_);
    ASSERT_TRUE(rt_.block_on(backend_->set_split_policy(policy(2000))));
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    auto config = parse_wireguard_ini(client_profile_);
    ASSERT_TRUE(config);
    Result<void> connected = err("not answered");
    auto c = std::move(*config);
    // Captures a copy of the profile, because the call runs on another thread after this statement
    // is done.
    auto caller = client_call(socket_, [c](VpnBackend& b) { return b.connect(c); }, connected);
    // Something of the bring-up is in before the stop comes.
    ASSERT_TRUE(qirv::testing::eventually([&] { return snapshot(resolv_).routes4 != before.routes4; }));
    ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
    EXPECT_EQ(nn::wait_exit(daemon_), 0) << read_text(log_path());
    daemon_ = -1;
    // Joined without a look at `connected`: the signal can land before or after the bring-up ends,
    // so either answer is possible.
    caller.join();
    EXPECT_EQ(snapshot(resolv_), before) << read_text(log_path());
}

TEST_F(DaemonPeers, ConnectDisconnectConnectInQuickSuccessionEndsConnectedThroughTheTunnel) {
    const Snapshot before = snapshot(resolv_);
    ASSERT_TRUE(rt_.block_on(backend_->set_split_policy(policy(400))));
    auto config = parse_wireguard_ini(client_profile_);
    ASSERT_TRUE(config);
    // Both start as errors, so a call that is not answered cannot look like a success.
    Result<void> first = err("not answered"), stopped = err("not answered");
    auto c = *config;
    // Each click reaches the daemon before the next is made (a loaded
    // machine can start the callers' threads late and out of order).
    auto reached = [&](std::initializer_list<ConnectionState> states) {
        return eventually(
            [&] {
                const auto now = rt_.block_on(backend_->status()).state;
                return std::find(states.begin(), states.end(), now) != states.end();
            },
            1ms);
    };
    auto a = client_call(socket_, [c](VpnBackend& b) { return b.connect(c); }, first);
    // The settled state counts as well as the passing one, since a quick daemon can leave
    // Connecting between two polls.
    EXPECT_TRUE(reached({ConnectionState::Connecting, ConnectionState::Connected}));
    auto d = client_call(socket_, [](VpnBackend& b) { return b.disconnect(); }, stopped);
    EXPECT_TRUE(reached({ConnectionState::Disconnecting, ConnectionState::Disconnected}));
    auto r = rt_.block_on(backend_->connect(std::move(*config)));
    a.join();
    d.join();
    EXPECT_TRUE(stopped);
    // The last click wins: when it says connected, traffic goes into the tunnel.
    if (r) {
        EXPECT_EQ(rt_.block_on(backend_->status()).state, ConnectionState::Connected);
        // rfind at position 0 is a prefix test: "tun0" gives 0, while another device or "none:
        // ..." does not.
        EXPECT_EQ(route_device(TARGET).rfind("tun", 0), 0u) << route_device(TARGET);
        std::string why = "not tried";
        std::thread([&] {
            if (!enter_net(client_.name())) return;
            for (int i = 0; i < 100 && !why.empty(); ++i) why = tcp_echo(1, 200ms);
        }).join();
        EXPECT_EQ(why, "") << read_text(log_path());
    } else {
        // Overtaken by the disconnect that came after it.
        EXPECT_EQ(r.error().message, "connection superseded by a newer request");
    }
    // Has to succeed in both cases, also when the last connect was overtaken and nothing is up.
    ASSERT_TRUE(rt_.block_on(backend_->disconnect()));
    EXPECT_EQ(snapshot(resolv_), before) << read_text(log_path());
}

TEST_F(DaemonPeers, ACrashWhileConnectedIsPutBackByTheNextRun) {
    const Snapshot before = snapshot(resolv_);
    connect_and_check();
    // SIGKILL cannot be caught, so the daemon gets no chance to put anything back.
    ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
    nn::wait_exit(daemon_);
    daemon_ = -1;
    // The crash left the tunnel's routes, blackholes, lockdown and DNS behind.
    const Snapshot left = snapshot(resolv_);
    // Makes sure that the crash really left changes; without them the rest of the test would pass
    // with nothing to repair.
    EXPECT_NE(left.resolv, before.resolv);
    EXPECT_NE(left.routes6, before.routes6);

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // The final comparison is with the state before the crash. Had the new run taken the leftovers
    // for the original state, its disconnect would restore those and the comparison would fail.
    connect_and_check();
    ASSERT_TRUE(rt_.block_on(backend_->disconnect()));
    EXPECT_EQ(snapshot(resolv_), before) << read_text(log_path());
}

TEST_F(DaemonPeers, TheDeadlineBoundsABringUpOfTwoThousandRules) {
    const Snapshot before = snapshot(resolv_);
    ASSERT_TRUE(rt_.block_on(backend_->set_split_policy(policy(2000))));
    // Replaces the long deadline that start_daemon has set.
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(10s)));  // the deadline is what is tested
    auto config = parse_wireguard_ini(client_profile_);
    ASSERT_TRUE(config);
    const auto start = Clock::now();
    auto r = rt_.block_on(backend_->connect(std::move(*config)));
    const auto took = Clock::now() - start;
    std::cout << "connect with 2000 bypass rules answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Up, or timed out with everything undone; never answered long after.
    if (!r) {
        EXPECT_EQ(r.error().message, "connection timed out") << read_text(log_path());
    }
    // Ten seconds of deadline and three more for undoing what was already in.
    EXPECT_LT(took, 13s);
    ASSERT_TRUE(rt_.block_on(backend_->disconnect()));
    EXPECT_EQ(snapshot(resolv_), before) << read_text(log_path());
}

#endif

}  // namespace
}  // namespace qirv::vpn
