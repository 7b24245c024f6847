#pragma once
// The client and server namespaces, the servers (openvpn, ocserv) and the
// real qirvvpnd that the hostile-server tests share: requests as other
// accounts, snapshots of the client's namespace, what the kill switch
// admits and what gets out around the tunnel.

#include "ask_as.h"
#include "e2e/console_daemon.h"
#include "e2e/test_certificates.h"
#include "e2e/wireguard_peer.h"
#include "runtime/runtime.h"
#include "vpn/daemon.h"
#include "vpn/ipc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qirv::daemon::hostile {

namespace fs = std::filesystem;
namespace e2e = qirv::testing::e2e;
namespace nn = qirv::testing::netns;

using namespace std::chrono_literals;
using qirv::testing::as_account;
using qirv::testing::ask_as;
using qirv::testing::NOBODY;

inline constexpr unsigned OTHER_ACCOUNT = NOBODY - 1;
inline constexpr const char* SERVER = "10.77.0.2";
inline constexpr const char* OWN_ADDRESS = "10.77.0.1";      // the client's address on its own link
inline constexpr const char* THROUGH_TUNNEL = "198.51.100.1";  // pushed as a route; answers tunnel traffic only
inline constexpr const char* AROUND_TUNNEL = "198.51.100.2";   // reached on the plain link only
inline constexpr std::uint16_t COUNTED_PORT = 9;
inline constexpr const char* LAN_HOST = "10.77.0.9";
inline constexpr const char* USER = "alice";
inline constexpr const char* PASSWORD = "s3cret";
inline constexpr const char* REFUSED = "authentication failed (check credentials)";
inline constexpr const char* KILL_SWITCH_TABLE = "qirvvpn_killswitch";

inline void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What differs between two snapshots, each line with the command that
// printed it; long lists are cut.
inline std::string changes(const std::string& before, const std::string& after) {
    auto keyed = [](const std::string& text) {
        std::multiset<std::string> out;
        std::string command;
        for (const auto& line : lines_of(text)) {
            if (line.rfind("$ ", 0) == 0)
                command = line.substr(2);
            else
                out.insert(command + "  |  " + line);
        }
        return out;
    };
    const auto b = keyed(before), a = keyed(after);
    std::vector<std::string> gone, added;
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(gone));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(added));
    std::string text;
    std::size_t shown = 0;
    for (const auto& [sign, list] : {std::pair{"  gone:  ", &gone}, std::pair{"  added: ", &added}})
        for (const auto& line : *list)
            if (++shown <= 40) text += sign + line + "\n";
    if (shown > 40) text += "  ... and " + std::to_string(shown - 40) + " more\n";
    return text;
}

inline std::string seconds(std::chrono::steady_clock::duration d) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << std::chrono::duration<double>(d).count() << " s";
    return out.str();
}

// A UDP socket made inside a namespace, bound to `address`:`port`.
inline int bound_udp_socket(nn::Namespace& ns, const std::string& address, std::uint16_t port) {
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

// A name server that reads every query and never answers.
class SilentNameServer {
public:
    bool open(nn::Namespace& ns, const std::string& address) {
        fd_ = bound_udp_socket(ns, address, 53);
        if (fd_ < 0) return false;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) queries_ += drain(fd_);
            }
        });
        return true;
    }
    ~SilentNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int queries() const { return queries_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

class HostileServers : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_TUN_NETNS();
        for (const char* tool : {"openvpn", "openconnect", "ocserv", "ocpasswd", "openssl", "nft", "ping"})
            if (nn::find_program(tool).empty()) {
                if (nn::under_ci()) FAIL() << "needs " << tool;
                GTEST_SKIP() << "needs " << tool;
            }
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        // Other accounts reach the socket, ocserv's workers their files; the
        // temporary folder is as /tmp.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
        write_text(resolv_, marker_ + "\nnameserver " + SERVER + "\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

        ASSERT_TRUE(client_.ok() && server_.ok());
        ASSERT_TRUE(nn::link_pair(client_, server_));
        ASSERT_EQ(client_.ip({"route", "add", "default", "via", SERVER}), 0);
        ASSERT_EQ(server_.ip({"addr", "add", std::string(THROUGH_TUNNEL) + "/32", "dev", "lo"}), 0);
        ASSERT_EQ(server_.ip({"addr", "add", std::string(AROUND_TUNNEL) + "/32", "dev", "lo"}), 0);
        write_text(dir_ / "server.nft", "table inet qirv_hostile_server {\n chain input {\n"
                                        "  type filter hook input priority 0; policy accept;\n"
                                        "  iifname \"vb" + std::to_string(::getpid()) + "\" ip daddr " +
                                            THROUGH_TUNNEL + " drop\n }\n}\n");
        ASSERT_EQ(nn::run(server_.exec({"nft", "-f", (dir_ / "server.nft").string()})), 0);
        ASSERT_TRUE(qirv::testing::make_test_certificates(dir_, /*readable_by_all=*/true))
            << e2e::read_text(dir_ / "openssl.log");
        write_text(dir_ / "verify.sh",
                   "#!/bin/sh\nuser=$(sed -n 1p \"$1\"); pass=$(sed -n 2p \"$1\")\n"
                   "[ \"$user\" = " + std::string(USER) + " ] && [ \"$pass\" = " + PASSWORD + " ] && exit 0\nexit 1\n",
                   fs::perms::owner_all);
        ASSERT_EQ(nn::run({"/bin/sh", "-c",
                           "printf '%s\\n%s\\n' \"$1\" \"$1\" | ocpasswd -c \"$0/ocpasswd\" " + std::string(USER),
                           dir_.string(), PASSWORD}),
                  0);
        counted_ = bound_udp_socket(server_, AROUND_TUNNEL, COUNTED_PORT);
        ASSERT_GE(counted_, 0);
        // The plain link must carry both before anything is judged by them.
        ASSERT_TRUE(e2e::wait_for([&] { return ping(AROUND_TUNNEL); }, 5s));
        ASSERT_EQ(datagrams_around(), 5);
    }

    void TearDown() override {
        if (daemon_ > 0) nn::stop(daemon_);
        // What a fault left running in the client's namespace was started
        // for this test; the servers are ours.
        end_processes_in(client_);
        for (pid_t pid : servers_) nn::stop(pid);
        if (counted_ >= 0) ::close(counted_);
        for (const auto& file : vpnc_files_of_ours()) fs::remove(file);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // ---- servers ----

    // An openvpn server on `port` that gives out `subnet`, pushes a route to
    // THROUGH_TUNNEL and then `pushed`.
    void start_openvpn_server(int port, const std::string& subnet, const std::vector<std::string>& pushed = {}) {
        const auto d = dir_.string();
        const auto name = "openvpn-" + std::to_string(port);
        std::string conf = "dev tun\nproto udp\nlocal " + std::string(SERVER) + "\nport " + std::to_string(port) +
                           "\ntopology subnet\nserver " + subnet + " 255.255.255.0\nca " + d + "/ca.crt\ncert " + d +
                           "/server.crt\nkey " + d + "/server.key\ndh none\nverify-client-cert none\n"
                           "username-as-common-name\nscript-security 2\ntmp-dir " + d + "\nauth-user-pass-verify " +
                           d + "/verify.sh via-file\npush \"route " + THROUGH_TUNNEL + " 255.255.255.255\"\n";
        for (const auto& option : pushed) conf += "push \"" + option + "\"\n";
        conf += "keepalive 10 60\nverb 3\n";
        write_text(dir_ / (name + ".conf"), conf);
        const auto log = dir_ / (name + ".log");
        servers_.push_back(nn::start(server_.exec({"openvpn", "--config", (dir_ / (name + ".conf")).string()}),
                                     log.string()));
        ASSERT_GT(servers_.back(), 0);
        ASSERT_TRUE(e2e::wait_for(
            [&] { return e2e::read_text(log).find("Initialization Sequence Completed") != std::string::npos; }, 10s))
            << e2e::read_text(log);
    }

    // An ocserv on `port` that gives out `network`/24, routes THROUGH_TUNNEL
    // and takes `extra` configuration lines.
    void start_ocserv(int port, const std::string& network, const std::string& extra = {}) {
        const auto d = dir_.string();
        const auto name = "ocserv-" + std::to_string(port);
        write_text(dir_ / (name + ".conf"),
                   "auth = \"plain[passwd=" + d + "/ocpasswd]\"\nlisten-host = " + SERVER + "\ntcp-port = " +
                       std::to_string(port) + "\nrun-as-user = nobody\nrun-as-group = nogroup\nsocket-file = " + d +
                       "/" + name + ".sock\nserver-cert = " + d + "/server.crt\nserver-key = " + d +
                       "/server.key\nisolate-workers = false\nmax-clients = 16\nmax-same-clients = 4\n"
                       "keepalive = 300\ndpd = 60\nmobile-dpd = 300\ntry-mtu-discovery = false\n"
                       "cookie-timeout = 300\ndeny-roaming = false\nrekey-time = 172800\nrekey-method = ssl\n"
                       "use-occtl = true\nocctl-socket-file = " + d + "/" + name + ".occtl\npid-file = " + d + "/" +
                       name + ".pid\ndevice = vpns\npredictable-ips = true\nipv4-network = " + network +
                       "\nipv4-netmask = 255.255.255.0\nroute = " + THROUGH_TUNNEL + "/255.255.255.255\n" + extra,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        const auto log = dir_ / (name + ".log");
        servers_.push_back(nn::start(server_.exec({"ocserv", "-f", "-d", "1", "-c", (dir_ / (name + ".conf")).string()}),
                                     log.string()));
        ASSERT_GT(servers_.back(), 0);
        ASSERT_TRUE(e2e::wait_for(
            [&] { return e2e::read_text(log).find("sec-mod initialized") != std::string::npos; }, 10s))
            << e2e::read_text(log);
    }

    // ---- the daemon ----

    // qirvvpnd --console in the client's namespace with its own resolv.conf,
    // `tmpdir` as its temporary folder (the shared one when empty), and the
    // shortest connect time-out.
    void start_daemon(const fs::path& tmpdir = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            if (v.rfind("QIRVVPN_", 0) == 0 || v.rfind("TMPDIR=", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("QIRVVPN_PIPE_NAME=" + socket_);
        env.push_back("QIRVVPN_STATE_DIR=" + state_.string());
        env.push_back("TMPDIR=" + (tmpdir.empty() ? dir_ / "tmp" : tmpdir).string());
        env.push_back("QIRV_LOG_STYLE=never");
        daemon_ = nn::start(e2e::console_daemon_argv(client_.exec({}), resolv_, QIRVVPND_PATH), log_path().string(),
                            env);
        ASSERT_GT(daemon_, 0);
        backend_ = std::make_shared<vpn::DaemonBackend>(socket_);
        const bool serving = e2e::wait_until_serving([&] {
            return fs::exists(socket_) && rt_.block_on(backend_->status()).state != vpn::ConnectionState::Error;
        });
        if (!serving) FAIL() << "qirvvpnd did not serve:\n" << e2e::read_text(log_path());
        ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(10s)));
    }

    fs::path log_path() const { return dir_ / "qirvvpnd.log"; }

    // The daemon's last lines, for failure messages.
    std::string log_tail() const {
        const auto lines = lines_of(e2e::read_text(log_path()));
        std::string out = "qirvvpnd's log:\n";
        for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }

    vpn::VpnStatus status() { return rt_.block_on(backend_->status()); }

    void disconnect() {
        auto down = rt_.block_on(backend_->disconnect());
        EXPECT_TRUE(down) << down.error().message << "\n" << log_tail();
    }

    // Waits for the daemon to notice that its program is gone.
    void expect_lost() {
        const bool lost = e2e::wait_for([&] { return status().state != vpn::ConnectionState::Connected; }, 10s);
        EXPECT_TRUE(lost) << "still connected after its program was killed\n" << log_tail();
    }

    // The process of the running program, from the daemon's pid file.
    pid_t program_pid(const char* pidfile) const {
        return static_cast<pid_t>(std::atoll(e2e::read_text(state_ / pidfile).c_str()));
    }

    // ---- profiles and requests ----

    // `extra`, the remote lines, then what every profile of these tests has.
    std::string profile(const std::string& remotes, const std::string& extra = {}) const {
        return extra + remotes + "client\ndev tun\nproto udp\nnobind\nremote-cert-tls server\nauth-user-pass\nverb 3\n<ca>\n" +
               e2e::read_text(dir_ / "ca.crt") + "</ca>\n";
    }
    static std::string remote(int port) { return "remote " + std::string(SERVER) + " " + std::to_string(port) + "\n"; }

    static vpn::VpnConfig openvpn(std::string profile, const char* password = PASSWORD) {
        return vpn::OpenVpnConfig{std::move(profile), USER, password};
    }
    static vpn::VpnConfig openconnect(int port, const char* password = PASSWORD) {
        return vpn::OpenConnectConfig{SERVER, std::to_string(port), USER, password};
    }

    std::string connect_as(unsigned uid, vpn::VpnConfig config, std::chrono::milliseconds within = 90s) {
        return ask_as(uid, socket_, vpn::Request{vpn::request::Connect{std::move(config)}}, within);
    }

    // ---- the client's namespace ----

    std::string output_of(std::vector<std::string> argv) {
        const auto out = dir_ / "output.txt";
        fs::remove(out);
        nn::run(std::move(argv), out.string());
        return e2e::read_text(out);
    }

    bool ping(const char* address) {
        return nn::run(client_.exec({"ping", "-n", "-q", "-c", "1", "-W", "1", address})) == 0;
    }

    std::string routes() { return output_of(client_.exec({"ip", "-4", "route", "show", "table", "all"})); }

    // Routes and rules of every table, the firewall, resolv.conf and the
    // links, as a user would see them.
    std::string snapshot() {
        std::string all = e2e::system_snapshot(client_, dir_, resolv_) + "$ ip -br link show\n";
        for (const auto& line : lines_of(output_of(client_.exec({"ip", "-br", "link", "show"}))))
            // Printed when another test's namespace goes away: not a change here.
            if (line.rfind("Error: Peer netns reference is invalid", 0) != 0) all += line + "\n";
        return all;
    }

    // After an end: the namespace as `before` (the undo may take a moment to
    // show), and nothing of this client's left in vpnc-script's folder.
    void expect_as_before(const std::string& before, const std::string& end) {
        std::string now;
        const bool same = e2e::wait_for([&] { return (now = snapshot()) == before; }, 3s);
        EXPECT_TRUE(same) << "after " << end << " the client's namespace is not as before the connect:\n"
                          << changes(before, now) << log_tail();
        std::string left;
        for (const auto& file : vpnc_files_of_ours()) left += "  " + file + "\n" + e2e::read_text(file);
        EXPECT_TRUE(left.empty()) << "after " << end << " /run/vpnc still holds:\n" << left;
    }

    // Files vpnc-script keeps for this client: a copy of its resolv.conf or
    // its routes through the client's own link.
    std::vector<std::string> vpnc_files_of_ours() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it("/run/vpnc", ec), end; !ec && it != end; it.increment(ec)) {
            const auto text = e2e::read_text(it->path());
            if (text.find(marker_) != std::string::npos || text.find("dev " + own_link_ + " ") != std::string::npos ||
                text.find("dev " + own_link_ + "\n") != std::string::npos)
                out.push_back(it->path().string());
        }
        return out;
    }

    // The lockdown as nft lists it, and the devices (but loopback) it lets
    // traffic out through.
    std::string lockdown() { return output_of(client_.exec({"nft", "list", "table", "inet", KILL_SWITCH_TABLE})); }
    std::vector<std::string> admitted() {
        std::vector<std::string> out;
        for (const auto& line : lines_of(lockdown())) {
            const auto at = line.find("oifname \"");
            if (at == std::string::npos) continue;
            const auto name = line.substr(at + 9, line.find('"', at + 9) - at - 9);
            if (name != "lo") out.push_back(name);
        }
        return out;
    }

    // The kill switch lets out through one device only: the tunnel's, which
    // the daemon named `prefix`<N> when `named` (the device the program
    // opened otherwise), never the client's own link.
    void expect_admits_only_the_tunnel(const std::string& prefix, bool named) {
        const auto devices = admitted();
        ASSERT_EQ(devices.size(), 1u) << "the lockdown should admit one device:\n" << lockdown();
        const auto& device = devices.front();
        EXPECT_NE(device, own_link_) << "the lockdown admits the client's own link:\n" << lockdown();
        const auto details = output_of(client_.exec({"ip", "-d", "link", "show", "dev", device}));
        EXPECT_NE(details.find(" tun type tun "), std::string::npos)
            << "the lockdown admits " << device << ", which is no tunnel device:\n" << details;
        if (!named) return;
        const auto number = device.substr(std::min(device.size(), prefix.size()));
        const bool ours = device.rfind(prefix, 0) == 0 && !number.empty() && number.size() <= 3 &&
                          std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        EXPECT_TRUE(ours) << "the lockdown admits " << device << ", not a device the daemon named " << prefix << "<N>";
    }

    // Of five datagrams sent from the client to AROUND_TUNNEL, how many the
    // server received.
    int datagrams_around() {
        drain(counted_);
        std::thread([&] {
            if (!client_.enter()) return;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(COUNTED_PORT);
            ::inet_pton(AF_INET, AROUND_TUNNEL, &a.sin_addr);
            for (int i = 0; i < 5; ++i)
                (void)::sendto(fd, "around", 6, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::close(fd);
            client_.leave();
        }).join();
        std::this_thread::sleep_for(300ms);
        return drain(counted_);
    }

    // Nothing reaches AROUND_TUNNEL: no echo answer, no datagram.
    void expect_nothing_around(const std::string& when) {
        EXPECT_FALSE(ping(AROUND_TUNNEL)) << "an echo request around the tunnel was answered " << when;
        const int arrived = datagrams_around();
        EXPECT_EQ(arrived, 0) << arrived << " of 5 datagrams to " << AROUND_TUNNEL
                              << " reached the server around the tunnel " << when << "; the lockdown:\n"
                              << lockdown();
    }

    // Ends every process in `ns`.
    static void end_processes_in(const nn::Namespace& ns) {
        struct stat target {};
        if (::stat(("/var/run/netns/" + ns.name()).c_str(), &target) != 0) return;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            const pid_t pid = std::atoi(name.c_str());
            struct stat st {};
            if (pid != ::getpid() && ::stat((it->path() / "ns" / "net").c_str(), &st) == 0 &&
                st.st_dev == target.st_dev && st.st_ino == target.st_ino)
                ::kill(pid, SIGKILL);
        }
    }

    const fs::path dir_ = fs::path("/tmp") / ("qirv-hostile-servers-" + std::to_string(::getpid()));
    const fs::path state_ = dir_ / "state";
    const fs::path resolv_ = dir_ / "resolv.conf";
    const std::string socket_ = (dir_ / "qirvvpnd.sock").string();
    // resolv.conf's first line: a copy of it names this test.
    const std::string marker_ = "# the client namespace's own, test " + std::to_string(::getpid());
    const std::string own_link_ = "va" + std::to_string(::getpid());
    nn::Namespace client_{"hc"};
    nn::Namespace server_{"hs"};
    std::vector<pid_t> servers_;
    int counted_ = -1;  // the server's socket at AROUND_TUNNEL
    pid_t daemon_ = -1;
    rt::Runtime rt_;
    std::shared_ptr<vpn::DaemonBackend> backend_;
};

// ---- a server's words ----


}  // namespace qirv::daemon::hostile
