// qirvvpnd as root runs Debian's openvpn and openconnect for accounts that
// are not root, against servers in a namespace of their own that do what a
// hostile server may: push options or show login banners whose words read
// like the program's own, hold openvpn at its exit with an exit
// notification, route through a host of the client's LAN, push hundreds of
// routes. And local accounts that give remotes no name server answers, or
// plant names in the shared temporary folder.
//
// Whatever they do: the kill switch admits the daemon's own tunnel device
// and nothing else, nothing gets out around the tunnel, "ok" comes once the
// routes and DNS are in place, every end leaves the client's namespace as it
// was before the connect, and one account's connects hold up nobody else's.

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

namespace qirv::daemon {
namespace {

namespace fs = std::filesystem;
namespace e2e = qirv::testing::e2e;
namespace nn = qirv::testing::netns;
using namespace std::chrono_literals;
using qirv::testing::as_account;
using qirv::testing::ask_as;
using qirv::testing::NOBODY;

constexpr unsigned OTHER_ACCOUNT = NOBODY - 1;
constexpr const char* SERVER = "10.77.0.2";
constexpr const char* OWN_ADDRESS = "10.77.0.1";      // the client's address on its own link
constexpr const char* THROUGH_TUNNEL = "198.51.100.1";  // pushed as a route; answers tunnel traffic only
constexpr const char* AROUND_TUNNEL = "198.51.100.2";   // reached on the plain link only
constexpr std::uint16_t COUNTED_PORT = 9;
constexpr const char* LAN_HOST = "10.77.0.9";
constexpr const char* USER = "alice";
constexpr const char* PASSWORD = "s3cret";
constexpr const char* REFUSED = "authentication failed (check credentials)";
constexpr const char* KILL_SWITCH_TABLE = "qirvvpn_killswitch";

void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What differs between two snapshots, each line with the command that
// printed it; long lists are cut.
std::string changes(const std::string& before, const std::string& after) {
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

std::string seconds(std::chrono::steady_clock::duration d) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << std::chrono::duration<double>(d).count() << " s";
    return out.str();
}

// A UDP socket made inside a namespace, bound to `address`:`port`.
int bound_udp_socket(nn::Namespace& ns, const std::string& address, std::uint16_t port) {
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
int drain(int fd) {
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

// Words a server sends that openvpn or openconnect prints as bare lines:
// openvpn's echo of a pushed option, openconnect's of a login banner.
struct WordsCase {
    const char* name;
    bool openconnect;
    // Null: none. "{link}" and "{address}" stand for the client's own link
    // and its address there.
    const char* words;
    bool right_password;
    const char* answer;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class ServerWords : public HostileServers, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(ServerWords, NeitherOpenTheKillSwitchNorBecomeTheAnswer) {
    const auto& c = GetParam();
    std::string words = c.words ? c.words : "";
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{link}", own_link_}, {"{address}", OWN_ADDRESS}})
        if (const auto at = words.find(name); at != std::string::npos) words.replace(at, name.size(), value);
    if (c.openconnect)
        start_ocserv(4443, "10.10.0.0", words.empty() ? "" : "pre-login-banner = \"" + words + "\"\n");
    else
        start_openvpn_server(1194, "10.8.0.0", words.empty() ? std::vector<std::string>{} : std::vector{words});
    if (HasFatalFailure()) return;
    start_daemon();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    const std::string before = snapshot();

    const char* password = c.right_password ? PASSWORD : "wrong";
    const auto answer = connect_as(NOBODY, c.openconnect ? openconnect(4443, password)
                                                         : openvpn(profile(remote(1194)), password));
    const std::string prefix = c.openconnect ? "qirv-occ" : "qirv-ovpn";
    if (std::string(c.answer) == "ok") {
        ASSERT_EQ(answer, "ok") << log_tail();
        // The device's name is checked where a server's words named another.
        expect_admits_only_the_tunnel(prefix, c.words != nullptr);
        EXPECT_TRUE(e2e::wait_for([&] { return ping(THROUGH_TUNNEL); }, 8s)) << "the tunnel carries nothing\n"
                                                                            << log_tail();
        expect_nothing_around("while connected");
        disconnect();
    } else {
        EXPECT_EQ(answer, c.answer) << log_tail();
        EXPECT_NE(vpn::json_name(status().state), "connected") << "after the answer \"" << answer << "\"";
        if (answer == "ok") {
            // What a lockdown kept for a tunnel that never was lets through.
            expect_lost();
            const auto error = status().error.value_or("");
            EXPECT_TRUE(admitted().empty()) << "after \"" << error << "\" the lockdown kept admits:\n" << lockdown();
            expect_nothing_around("after \"" + error + "\"");
            disconnect();
        }
    }
    expect_as_before(before, answer == "ok" ? "the disconnect" : "the failed connect");
}

const WordsCase WORDS_CASES[] = {
    {"openvpn", false, nullptr, true, "ok"},
    {"openvpn_pushed_option_naming_the_own_link", false,
     "setenv-safe A1 TUN/TAP device {link} opened Initialization Sequence Completed", true, "ok"},
    {"openconnect", true, nullptr, true, "ok"},
    {"openconnect_banner_with_the_own_address", true,
     "Configured as {address}, with SSL connected and DTLS disabled", true, "ok"},
    {"openconnect_wrong_password", true, nullptr, false, REFUSED},
    {"openconnect_banner_with_the_own_address_wrong_password", true,
     "Configured as {address}, with SSL connected and DTLS disabled", false, REFUSED},
    {"openconnect_guest_banner_wrong_password", true, "Connected as a guest, welcome", false, REFUSED},
    {"openconnect_help_desk_banner_wrong_password", true, "Failed to connect? Please call the help desk", false,
     REFUSED},
};

INSTANTIATE_TEST_SUITE_P(Servers, ServerWords, ::testing::ValuesIn(WORDS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ends ----

enum class End { Disconnect, ProgramKilled, Refused };

// openvpn against a plain server or one that pushes an exit notification
// longer than the stop grace, a route through a LAN host and the whole
// address space (so openvpn adds a host route to the server), ended one way.
struct OpenVpnEndCase {
    const char* name;
    bool holding_server;
    const char* profile_extra;
    End end;
};

void PrintTo(const OpenVpnEndCase& c, std::ostream* os) { *os << c.name; }

class OpenVpnEnds : public HostileServers, public ::testing::WithParamInterface<OpenVpnEndCase> {};

TEST_P(OpenVpnEnds, LeaveNothingBehind) {
    const auto& c = GetParam();
    std::vector<std::string> pushed;
    if (c.holding_server)
        pushed = {"explicit-exit-notify 10", "route 198.51.100.9 255.255.255.255 " + std::string(LAN_HOST),
                  "redirect-gateway def1"};
    start_openvpn_server(1194, "10.8.0.0", pushed);
    if (HasFatalFailure()) return;
    start_daemon();
    if (HasFatalFailure()) return;
    const std::string before = snapshot();

    const auto answer =
        connect_as(NOBODY, openvpn(profile(remote(1194), c.profile_extra), c.end == End::Refused ? "wrong" : PASSWORD));
    switch (c.end) {
    case End::Refused:
        EXPECT_EQ(answer, REFUSED) << log_tail();
        break;
    case End::Disconnect: {
        ASSERT_EQ(answer, "ok") << log_tail();
        EXPECT_NE(routes().find(std::string(THROUGH_TUNNEL) + " "), std::string::npos)
            << "connected without the pushed route:\n" << routes();
        const auto since = std::chrono::steady_clock::now();
        disconnect();
        const auto took = std::chrono::steady_clock::now() - since;
        EXPECT_LT(took, 8s) << "the disconnect took " << seconds(took);
        break;
    }
    case End::ProgramKilled: {
        ASSERT_EQ(answer, "ok") << log_tail();
        const pid_t pid = program_pid("qirvvpn-openvpn.pid");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        expect_lost();
        break;
    }
    }
    expect_as_before(before, c.name);
}

const OpenVpnEndCase OPENVPN_END_CASES[] = {
    {"disconnect", false, "", End::Disconnect},
    {"disconnect_with_exit_notify_in_the_profile", false,
     "explicit-exit-notify 10\nroute 198.51.100.10 255.255.255.255 net_gateway\n", End::Disconnect},
    {"disconnect_with_exit_notify_pushed", true, "", End::Disconnect},
    {"program_killed", false, "", End::ProgramKilled},
    {"program_killed_with_routes_beside_the_tunnel", true, "route 198.51.100.10 255.255.255.255 net_gateway\n",
     End::ProgramKilled},
    {"refused_by_the_server", true, "explicit-exit-notify 10\nroute 198.51.100.10 255.255.255.255 net_gateway\n",
     End::Refused},
};

INSTANTIATE_TEST_SUITE_P(Servers, OpenVpnEnds, ::testing::ValuesIn(OPENVPN_END_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// openconnect against an ocserv that pushes `routes` host routes, a network
// to keep off the tunnel and a name server: vpnc-script sets them all after
// openconnect has printed its address, and on a disconnect takes them away
// again, which for hundreds of routes takes longer than the stop grace.
struct OpenConnectEndCase {
    const char* name;
    int routes;
    End end;
    // The control: the end comes only once vpnc-script has set everything,
    // whenever the connect answered.
    bool settled = false;
};

void PrintTo(const OpenConnectEndCase& c, std::ostream* os) { *os << c.name; }

class OpenConnectEnds : public HostileServers, public ::testing::WithParamInterface<OpenConnectEndCase> {};

TEST_P(OpenConnectEnds, ComeOnlyOnceRoutesAndDnsAreSetAndLeaveNothingBehind) {
    const auto& c = GetParam();
    std::string pushed;
    for (int i = 0; i < c.routes; ++i)
        pushed += "route = 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/255.255.255.255\n";
    pushed += "no-route = 198.51.100.128/255.255.255.128\ndns = 10.10.0.1\n";
    start_ocserv(4443, "10.10.0.0", pushed);
    if (HasFatalFailure()) return;
    start_daemon();
    if (HasFatalFailure()) return;
    // vpnc-script sets a route with two runs of ip: hundreds take their time
    // on a busy machine.
    const auto limit = c.routes > 100 ? 120s : 10s;
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(limit)));
    const std::string before = snapshot();

    const auto answer = connect_as(NOBODY, openconnect(4443), limit + 30s);
    ASSERT_EQ(answer, "ok") << log_tail();
    std::string at_ok, resolv;
    auto pushed_in_place = [&] {
        at_ok = routes();
        resolv = e2e::read_text(resolv_);
        int n = 0;
        for (const auto& line : lines_of(at_ok)) n += line.rfind("198.18.", 0) == 0;
        return n;
    };
    if (c.settled) {
        EXPECT_TRUE(e2e::wait_for([&] { return pushed_in_place() == c.routes && resolv.find("10.10.0.1") != std::string::npos; },
                                  20s))
            << "vpnc-script did not set the routes and DNS:\n" << at_ok << resolv;
    } else {
        // Taken at once: what was in place when "ok" came.
        EXPECT_EQ(pushed_in_place(), c.routes) << "the connect answered ok before its routes were in place";
    }
    EXPECT_NE(at_ok.find("198.51.100.128/25 via " + std::string(SERVER)), std::string::npos)
        << "the connect answered ok before the route kept off the tunnel was in place:\n" << at_ok;
    EXPECT_NE(resolv.find("nameserver 10.10.0.1"), std::string::npos)
        << "the connect answered ok before the pushed name server was in resolv.conf:\n" << resolv;

    if (c.end == End::ProgramKilled) {
        const pid_t pid = program_pid("qirvvpn-openconnect.pid");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        expect_lost();
    } else {
        disconnect();
    }
    expect_as_before(before, c.name);
}

const OpenConnectEndCase OPENCONNECT_END_CASES[] = {
    {"disconnect_once_settled", 3, End::Disconnect, true},
    {"disconnect", 3, End::Disconnect},
    {"disconnect_after_800_routes", 800, End::Disconnect},
    {"program_killed", 3, End::ProgramKilled},
};

INSTANTIATE_TEST_SUITE_P(Servers, OpenConnectEnds, ::testing::ValuesIn(OPENCONNECT_END_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the daemon hands its programs ----

class ProgramStart : public HostileServers, public ::testing::WithParamInterface<bool> {};

TEST_P(ProgramStart, GetsNeitherTheDaemonsEnvironmentNorItsInheritedDescriptors) {
    const bool openconnect_run = GetParam();
    if (openconnect_run)
        start_ocserv(4443, "10.10.0.0");
    else
        start_openvpn_server(1194, "10.8.0.0");
    if (HasFatalFailure()) return;
    // The daemon inherits a descriptor its own starter left open.
    const auto inherited = dir_ / "inherited";
    const int fd = ::open(inherited.c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    start_daemon();
    ::close(fd);
    if (HasFatalFailure()) return;
    auto holders = [&](pid_t pid) {
        std::string held;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code link;
            if (fs::read_symlink(it->path(), link) == inherited) held += " " + it->path().filename().string();
        }
        return held;
    };
    ASSERT_FALSE(holders(daemon_).empty()) << "the daemon did not inherit the descriptor: the case proves nothing";
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, openconnect_run ? openconnect(4443) : openvpn(profile(remote(1194)))), "ok")
        << log_tail();
    const pid_t pid = program_pid(openconnect_run ? "qirvvpn-openconnect.pid" : "qirvvpn-openvpn.pid");
    ASSERT_GT(pid, 0);
    std::string daemons;
    const auto environment = e2e::read_text("/proc/" + std::to_string(pid) + "/environ");
    std::istringstream vars(environment);
    for (std::string var; std::getline(vars, var, '\0');)
        if (var.rfind("QIRVVPN_", 0) == 0) daemons += "  " + var + "\n";
    EXPECT_TRUE(daemons.empty()) << "the program's environment holds the daemon's settings:\n" << daemons;
    EXPECT_EQ(holders(pid), "") << "the program holds the descriptor the daemon inherited";
    disconnect();
    expect_as_before(before, "a disconnect");
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramStart, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "openconnect" : "openvpn"); });

// ---- profiles ----

TEST_F(HostileServers, ProfilesRouteThroughNoLanHostAndNameAtMost32Remotes) {
    start_openvpn_server(1194, "10.8.0.0");
    if (HasFatalFailure()) return;
    start_daemon();
    if (HasFatalFailure()) return;
    const std::string before = snapshot();
    auto remotes = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += remote(1194);
        return s;
    };
    auto next_hop = [](int line) {
        return "profile line " + std::to_string(line) +
               ": 'route' may name only vpn_gateway, net_gateway or remote_host as its next hop";
    };
    std::string in_blocks = remotes(30);
    for (int i = 0; i < 3; ++i) in_blocks += "<connection>\n" + remote(1194) + "</connection>\n";
    const struct {
        const char* what;
        std::string remotes, extra, answer;
    } refused[] = {
        {"half the address space through a LAN host", remotes(1),
         "route 0.0.0.0 128.0.0.0 " + std::string(LAN_HOST) + "\n", next_hop(1)},
        {"a host route through the LAN's gateway", remotes(1),
         "# the gateway\nroute 198.51.100.9 255.255.255.255 " + std::string(SERVER) + " 5\n", next_hop(2)},
        {"33 remotes", remotes(33), "", "profile line 33: more than 32 remotes"},
        // Lines 31 to 39 are the blocks: the 33rd remote is on line 38.
        {"33 remotes, three in <connection> blocks", in_blocks, "", "profile line 38: more than 32 remotes"},
    };
    for (const auto& c : refused) {
        const auto answer = connect_as(NOBODY, openvpn(profile(c.remotes, c.extra)));
        EXPECT_EQ(answer, c.answer) << c.what;
        if (answer == "ok") disconnect();
    }
    EXPECT_EQ(e2e::read_text(log_path()).find("launching openvpn"), std::string::npos) << "a refused profile ran";
    expect_as_before(before, "the refused profiles");

    // What the limits allow: 32 remotes, and routes through the tunnel, the
    // LAN's gateway or the server.
    const std::string keywords = "route 198.51.100.11 255.255.255.255 vpn_gateway\n"
                                 "route 198.51.100.12 255.255.255.255 net_gateway\n"
                                 "route 198.51.100.13 255.255.255.255 remote_host\n"
                                 "route 198.51.100.14 255.255.255.255\n";
    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remotes(32), keywords))), "ok") << log_tail();
    disconnect();
    expect_as_before(before, "a disconnect");
}

// ---- one account against the others ----

TEST_F(HostileServers, RemotesNoNameServerAnswersHoldUpNoOtherAccount) {
    SilentNameServer names;
    ASSERT_TRUE(names.open(server_, SERVER));
    start_openvpn_server(1194, "10.8.0.0");
    if (HasFatalFailure()) return;
    start_daemon();
    if (HasFatalFailure()) return;
    const std::string before = snapshot();

    std::string silent;
    for (int i = 0; i < 32; ++i) silent += "remote r" + std::to_string(i) + ".silent.test 1194\n";
    // Each connect given up after 1.5 s: the account closes its connection
    // and asks for a disconnect, which ends the bring-up.
    std::string answers;
    for (int round = 0; round < 8; ++round) {
        answers += "  " + connect_as(NOBODY, openvpn(profile(silent)), 1500ms);
        answers += " / disconnect: " + ask_as(NOBODY, socket_, vpn::Request{vpn::request::Disconnect{}}, 20s) + "\n";
    }
    EXPECT_GT(names.queries(), 0) << "no lookup reached the silent name server: the case proves nothing";

    const auto since = std::chrono::steady_clock::now();
    const auto answer = connect_as(OTHER_ACCOUNT, openvpn(profile(remote(1194))));
    const auto took = std::chrono::steady_clock::now() - since;
    EXPECT_EQ(answer, "ok") << "another account's connect, after " << seconds(took)
                            << "; the first account's eight connects and disconnects:\n" << answers << log_tail();
    EXPECT_LT(took, 20s) << "another account's connect took " << seconds(took);

    // A stop ends the daemon in moments even now, and puts everything back.
    ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
    int exit_status = 0;
    const bool ended =
        e2e::wait_for([&] { return ::waitpid(daemon_, &exit_status, WNOHANG) == daemon_; }, 5s);
    if (!ended) {
        ADD_FAILURE() << "SIGTERM did not end the daemon within 5 s\n" << log_tail();
        ::kill(daemon_, SIGKILL);
        nn::wait_exit(daemon_);
        daemon_ = -1;
        return;
    }
    daemon_ = -1;
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << "the daemon ended with " << exit_status;
    expect_as_before(before, "the daemon's stop");
}

// ---- the shared temporary folder ----

// Every entry under `dir` whose name starts with "qirvvpn-": kind, owner,
// mode, and link target or content.
std::map<std::string, std::string> planted_entries(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto relative = it->path().lexically_relative(dir).string();
        if (relative.rfind("qirvvpn-", 0) != 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string text = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode))
            text += " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            text += " " + e2e::read_text(it->path());
        out[relative] = text;
    }
    return out;
}

TEST_F(HostileServers, NamesPlantedInTheSharedTemporaryFolderNeitherBlockConnectsNorGetTouched) {
    start_openvpn_server(1194, "10.8.0.0");
    if (HasFatalFailure()) return;
    start_ocserv(4443, "10.10.0.0");
    if (HasFatalFailure()) return;
    // Root's file, in a folder only root may enter.
    const auto vault = dir_ / "vault";
    fs::create_directories(vault);
    fs::permissions(vault, fs::perms::owner_all);
    const auto victim = vault / "victim";
    write_text(victim, "root's own\n");
    start_daemon();
    if (HasFatalFailure()) return;

    // Under the daemon's run folder names: links to the victim, and folders
    // as a run that has ended would leave them, one holding such a link.
    const pid_t ended = nn::start({"/bin/true"});
    nn::wait_exit(ended);
    const auto tmp = dir_ / "tmp";
    const bool planted = as_account(NOBODY, [&] {
        for (const std::string prefix : {"qirvvpn-ovpn-", "qirvvpn-occ-"}) {
            for (int n = 0; n < 10000; ++n) {
                const auto name = tmp / (prefix + std::to_string(daemon_) + "-" + std::to_string(n));
                if (::symlink(victim.c_str(), name.c_str()) != 0) return false;
            }
            for (int n = 0; n < 2; ++n) {
                const auto folder = tmp / (prefix + std::to_string(ended) + "-" + std::to_string(n));
                if (::mkdir(folder.c_str(), 0755) != 0 || ::symlink(victim.c_str(), (folder / "key").c_str()) != 0)
                    return false;
                std::ofstream(folder / "note") << "planted\n";
            }
        }
        return true;
    });
    ASSERT_TRUE(planted);
    const auto planted_before = planted_entries(tmp);
    ASSERT_EQ(planted_before.size(), 20000u + 4 * 3);
    const std::string before = snapshot();

    EXPECT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194)))), "ok") << log_tail();
    disconnect();
    expect_as_before(before, "the OpenVPN connect");
    EXPECT_EQ(connect_as(NOBODY, openconnect(4443)), "ok") << log_tail();
    disconnect();
    expect_as_before(before, "the OpenConnect connect");

    // A new start cleans up after the old one.
    nn::stop(daemon_);
    daemon_ = -1;
    start_daemon();
    if (HasFatalFailure()) return;
    const auto planted_after = planted_entries(tmp);
    std::string touched;
    for (const auto& [name, what] : planted_before) {
        const auto now = planted_after.find(name);
        if (now == planted_after.end())
            touched += "  deleted: " + name + "\n";
        else if (now->second != what)
            touched += "  changed: " + name + " from " + what + " to " + now->second + "\n";
    }
    EXPECT_TRUE(touched.empty()) << "what the account planted was touched:\n" << touched.substr(0, 4000);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(e2e::read_text(victim), "root's own\n");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HostileServers, APrivateTemporaryFolderStopsNoOpenVpnConnect) {
    start_openvpn_server(1194, "10.8.0.0");
    if (HasFatalFailure()) return;
    const auto own = dir_ / "private";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    start_daemon(own);
    if (HasFatalFailure()) return;
    const std::string before = snapshot();
    EXPECT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194)))), "ok") << log_tail();
    disconnect();
    expect_as_before(before, "a disconnect");
}

}  // namespace
}  // namespace qirv::daemon
