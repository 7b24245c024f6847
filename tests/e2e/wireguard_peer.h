#pragma once
// The far side of the end-to-end tests: a wireguard-go server in a namespace
// of the test's own, joined to the client's namespace by a veth pair, with an
// address behind it (10.78.0.1) that only the tunnel reaches and a TCP echo
// service there. And the client's side: the calling thread moved into the
// client's network namespace and into a private mount namespace whose
// /etc/resolv.conf is a file of the test, so nothing the client changes
// (routes, firewall, DNS) reaches the host.
//
//   WireGuardPeer peer;               // namespaces, keys, wireguard-go
//   ASSERT_TRUE(peer.ok()) << peer.why();
//   ClientSide side(peer);            // before any thread the client uses
//   ... peer.profile() ...            // the client's WireGuard profile
//   ... echo_round_trip(...)          // a TCP transfer to 10.78.0.1

#include "vpn/in_process/netns/tunnel_netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace qirv::testing::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string trimmed(std::string t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

inline bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// The tools these tests start, or the first one missing.
inline std::string missing_tools() {
    for (const char* tool : {"wireguard-go", "wg", "ping", "nft"})
        if (netns::find_program(tool).empty()) return std::string("needs ") + tool;
    return {};
}

#define QIRV_REQUIRE_E2E_PEER()                                                  \
    do {                                                                         \
        QIRV_REQUIRE_TUN_NETNS();                                                  \
        const auto tools_ = ::qirv::testing::e2e::missing_tools();              \
        if (!tools_.empty()) {                                                   \
            if (::qirv::testing::netns::under_ci()) FAIL() << tools_;            \
            GTEST_SKIP() << tools_;                                              \
        }                                                                        \
    } while (0)

inline constexpr const char* SERVER_ENDPOINT = "10.77.0.2:51820";
inline constexpr const char* FAR_ADDRESS = "10.78.0.1";
inline constexpr std::uint16_t ECHO_PORT = 7007;

// A TCP echo service on a socket made inside a namespace: the socket stays
// there, the thread that serves it can live anywhere.
class EchoService {
public:
    // Binds FAR_ADDRESS:ECHO_PORT; call with the thread inside the namespace.
    bool listen() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ECHO_PORT);
        ::inet_pton(AF_INET, FAR_ADDRESS, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~EchoService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[16384];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (stop_ || ::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends `bytes` to the echo service from the calling thread's namespace and
// reads them back within `within`; false on any failure (no route, refused,
// firewall drop, short or wrong echo).
inline bool echo_round_trip(std::size_t bytes, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    auto left = [&] {
        return static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count()));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ECHO_PORT);
    ::inet_pton(AF_INET, FAR_ADDRESS, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) return false;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return false;
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + i % 26);
    std::string in;
    std::size_t sent = 0;
    while (in.size() < bytes) {
        short events = POLLIN;
        if (sent < bytes) events |= POLLOUT;
        pollfd q{fd, events, 0};
        if (::poll(&q, 1, left()) <= 0) return false;
        if ((q.revents & POLLOUT) && sent < bytes) {
            const ssize_t n = ::send(fd, out.data() + sent, bytes - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        if (q.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
            if (n > 0) in.append(buf, static_cast<std::size_t>(n));
        }
    }
    return in == out;
}

class WireGuardPeer {
public:
    WireGuardPeer()
        : scratch_(fs::temp_directory_path() / ("qirv-e2e-" + std::to_string(::getpid()))),
          client_("ec"),
          server_("es"),
          interface_("wge" + std::to_string(::getpid())) {
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
        ok_ = set_up();
    }
    ~WireGuardPeer() {
        echo_.reset();
        netns::stop(wg_pid_);
        fs::remove_all(scratch_);
    }
    WireGuardPeer(const WireGuardPeer&) = delete;
    WireGuardPeer& operator=(const WireGuardPeer&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    netns::Namespace& client() { return client_; }
    netns::Namespace& server() { return server_; }
    const fs::path& scratch() const { return scratch_; }

    // The client's profile as the service hands it out: the whole IPv4 space
    // through the tunnel, the server's tunnel address as DNS.
    std::string profile() const {
        return "[Interface]\nPrivateKey = " + client_key_ + "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n[Peer]\n" +
               "PublicKey = " + server_pub_ + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + SERVER_ENDPOINT +
               "\nPersistentKeepalive = 25\n";
    }

    // The server's `wg show dump` line of our peer: public-key, preshared-key,
    // endpoint, allowed-ips, latest-handshake, rx, tx, keepalive.
    std::vector<std::string> peer_fields() const {
        const auto show = (scratch_ / "show.txt").string();
        std::filesystem::remove(show);
        if (netns::run(server_.exec({"wg", "show", interface_, "dump"}), show) != 0) return {};
        std::istringstream lines(read_text(show));
        std::string line;
        std::getline(lines, line);
        if (!std::getline(lines, line)) return {};
        std::vector<std::string> fields;
        std::istringstream cols(line);
        for (std::string f; std::getline(cols, f, '\t');) fields.push_back(f);
        return fields;
    }
    const std::string& client_public_key() const { return client_pub_; }

private:
    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }
    std::pair<std::string, std::string> key_pair(const std::string& name) {
        const auto key = (scratch_ / name).string();
        netns::run({"/bin/sh", "-c", "umask 077; wg genkey > " + key + " && wg pubkey < " + key + " > " + key + ".pub"});
        return {trimmed(read_text(key)), trimmed(read_text(key + ".pub"))};
    }

    bool set_up() {
        if (!client_.ok() || !server_.ok()) return fail("cannot make the namespaces");
        if (!netns::link_pair(client_, server_)) return fail("cannot join the namespaces");
        // The server's namespace is the client's default gateway, as on a
        // real network; the far address answers only what comes through the
        // tunnel.
        if (client_.ip({"route", "add", "default", "via", "10.77.0.2"}) != 0)
            return fail("cannot add the client's default route");
        if (server_.ip({"addr", "add", std::string(FAR_ADDRESS) + "/32", "dev", "lo"}) != 0)
            return fail("cannot add the far address");
        {
            std::ofstream rules(scratch_ / "server.nft");
            rules << "table inet qirv_e2e_server {\n  chain input {\n    type filter hook input priority 0;\n"
                  << "    ip daddr " << FAR_ADDRESS << " iifname != \"" << interface_ << "\" drop\n  }\n}\n";
        }
        if (netns::run(server_.exec({"nft", "-f", (scratch_ / "server.nft").string()})) != 0)
            return fail("cannot install the server's filter");
        std::tie(server_key_, server_pub_) = key_pair("server");
        std::tie(client_key_, client_pub_) = key_pair("client");
        if (server_pub_.size() != 44 || client_pub_.size() != 44) return fail("wg genkey failed");

        // The UAPI socket lives on the shared filesystem: the name is ours alone.
        const auto log = (scratch_ / "wireguard-go.log").string();
        wg_pid_ = netns::start(server_.exec({"wireguard-go", "-f", interface_}), log);
        if (wg_pid_ <= 0) return fail("cannot start wireguard-go");
        if (!wait_for([&] { return fs::exists("/var/run/wireguard/" + interface_ + ".sock"); }, 5s))
            return fail("wireguard-go did not start: " + read_text(log));
        {
            std::ofstream conf(scratch_ / "server.conf");
            conf << "[Interface]\nPrivateKey = " << server_key_ << "\nListenPort = 51820\n"
                 << "[Peer]\nPublicKey = " << client_pub_ << "\nAllowedIPs = 10.66.0.2/32\n";
        }
        if (netns::run(server_.exec({"wg", "setconf", interface_, (scratch_ / "server.conf").string()})) != 0 ||
            server_.ip({"addr", "add", "10.66.0.1/24", "dev", interface_}) != 0 ||
            server_.ip({"link", "set", interface_, "up"}) != 0)
            return fail("cannot configure the server's interface");

        // The echo service's socket is made inside the server's namespace.
        if (!server_.enter()) return fail("cannot enter the server's namespace");
        echo_ = std::make_unique<EchoService>();
        const bool listening = echo_->listen();
        server_.leave();
        if (!listening) return fail("cannot listen on the far address");
        return true;
    }

    fs::path scratch_;
    netns::Namespace client_;
    netns::Namespace server_;
    std::string interface_;
    std::string server_key_, server_pub_, client_key_, client_pub_;
    pid_t wg_pid_ = -1;
    std::unique_ptr<EchoService> echo_;
    bool ok_ = false;
    std::string why_;
};

// The calling thread inside the client's network namespace and a private
// mount namespace whose /etc/resolv.conf is `resolv_conf`; threads it starts
// afterwards are inside too. Leaves again when destroyed, which needs every
// such thread to have ended.
class ClientSide {
public:
    ClientSide(netns::Namespace& client, const fs::path& resolv_conf) : client_(client) {
        home_mnt_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (home_mnt_ < 0 || !client_.enter()) {
            fail("cannot enter the client's namespace");
        } else if (::unshare(CLONE_NEWNS) != 0) {
            fail("unshare(CLONE_NEWNS)");
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail("make / private");
        } else if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            fail("bind resolv.conf");
        } else {
            ok_ = true;
        }
    }
    ~ClientSide() {
        if (home_mnt_ >= 0) {
            ::setns(home_mnt_, CLONE_NEWNS);
            ::close(home_mnt_);
        }
        client_.leave();
    }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    void fail(const char* what) { why_ = std::string(what) + ": " + std::strerror(errno); }
    netns::Namespace& client_;
    int home_mnt_ = -1;
    bool ok_ = false;
    std::string why_;
};

// What the client's namespace looks like to a user: routes and rules of
// every table, the firewall, and resolv.conf.
inline std::string system_snapshot(const netns::Namespace& ns, const fs::path& scratch, const fs::path& resolv_conf) {
    std::string all;
    const auto out = (scratch / "snapshot.txt").string();
    for (std::vector<std::string> argv :
         {std::vector<std::string>{"ip", "-4", "route", "show", "table", "all"}, {"ip", "-6", "route", "show", "table", "all"},
          {"ip", "-4", "rule"}, {"ip", "-6", "rule"}, {"nft", "list", "ruleset"}}) {
        fs::remove(out);
        netns::run(ns.exec(argv), out);
        all += "$";
        for (const auto& a : argv) all += " " + a;
        all += "\n";
        // The kernel adds the veth's link-local route once its address has
        // passed duplicate detection, whenever that is: not the client's doing.
        std::istringstream lines(read_text(out));
        for (std::string line; std::getline(lines, line);)
            if (line.find("fe80:") == std::string::npos) all += line + "\n";
    }
    return all + "$ cat resolv.conf\n" + read_text(resolv_conf);
}

}  // namespace qirv::testing::e2e
