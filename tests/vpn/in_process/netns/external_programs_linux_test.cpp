// OpenVPN (UDP and TCP) and OpenConnect tunnels end to end: the real servers
// (openvpn, ocserv) in one namespace, our engine in another with the kill
// switch on, starting Debian's openvpn and openconnect as it would in use.
// A far address on the server answers only what comes through a tunnel; a
// second one, reached around the tunnel, must be blocked by the kill switch.
// Afterwards no process, run folder, pid file, route or firewall rule of the
// connection may be left.
//
// Certificates are made here with openssl; nothing is downloaded.

#include "e2e/test_certificates.h"
#include "e2e/wireguard_peer.h"
#include "hang_guard.h"
#include "vpn/dns_stand_in.h"
#include "vpn/in_process/log_capture.h"

#include "runtime/runtime.h"
#include "vpn/in_process/engine/engine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
namespace nn = qirv::testing::netns;
using qirv::testing::e2e::ClientSide;
using qirv::testing::e2e::read_text;
using qirv::testing::eventually;
using namespace std::chrono_literals;

using nn::AROUND_TUNNEL;   // reached on the plain link: the kill switch blocks it
using nn::THROUGH_TUNNEL;  // pushed as a route
constexpr const char* USER = "alice";
constexpr const char* PASSWORD = "s3cret";
constexpr const char* SERVER_NAME = "vpn.test";  // the server, known to the engine's name server alone
constexpr const char* MARKER = "marker.test";    // the test's own lookup

// Name servers in the client's namespace: the engine's, the only one that
// knows the server's name, and the one resolv.conf names (127.0.0.1:53),
// which counts every query a program makes.
struct ClientNameServers {
    qirv::testing::DnsStandIn engines{{{SERVER_NAME, {{"10.77.0.2"}}}}};
    qirv::testing::DnsStandIn programs{{{MARKER, {{"192.0.2.1"}}}}, "127.0.0.1", 53};
};

void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

std::string missing_tools() {
    for (const char* tool : {"openvpn", "openconnect", "ocserv", "ocpasswd", "openssl", "nft", "ping"})
        if (nn::find_program(tool).empty()) return std::string("needs ") + tool;
    return {};
}

class ExternalPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_TUN_NETNS();
        if (auto why = missing_tools(); !why.empty()) {
            if (nn::under_ci()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // Everything the engine keeps goes into the test's own folder.
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        ::setenv("QIRVVPN_STATE_DIR", (dir_ / "state").c_str(), 1);
        ::setenv("QIRVVPN_OPENVPN_PIDFILE", (dir_ / "openvpn.pid").c_str(), 1);
        ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", (dir_ / "openconnect.pid").c_str(), 1);
        write_text(resolv_, "nameserver 10.77.0.2\n", fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read | fs::perms::others_read);

        ASSERT_TRUE(client_.ok() && server_.ok());
        ASSERT_TRUE(nn::link_pair(client_, server_));
        ASSERT_EQ(client_.ip({"route", "add", "default", "via", "10.77.0.2"}), 0);
        ASSERT_TRUE(nn::add_far_addresses(server_));
        ASSERT_TRUE(qirv::testing::make_test_certificates(dir_, /*readable_by_all=*/true)) << read_text(dir_ / "openssl.log");
        link_mark_ = std::make_unique<nn::Mark>(server_, "10.77.0.2");
        ASSERT_TRUE(link_mark_->ok());
        // The plain link must work before anything is judged by it, and what
        // is counted after the mark must count what went around.
        ASSERT_TRUE(eventually([&] { return ping(AROUND_TUNNEL); }, 20ms));
        ASSERT_EQ(nn::packets_around(client_, server_, *link_mark_), 6);
    }

    void TearDown() override {
        for (pid_t pid : servers_) nn::stop(pid);
        // Later tests in the same process must not find a removed folder there.
        for (const char* name : {"TMPDIR", "QIRVVPN_STATE_DIR", "QIRVVPN_OPENVPN_PIDFILE", "QIRVVPN_OPENCONNECT_PIDFILE"})
            ::unsetenv(name);
        fs::remove_all(dir_);
    }


    // An openvpn server for one transport; waits until it serves.
    void start_openvpn_server(const std::string& proto, int port, const std::string& subnet) {
        write_text(dir_ / "verify.sh",
                   "#!/bin/sh\nuser=$(sed -n 1p \"$1\"); pass=$(sed -n 2p \"$1\")\n"
                   "[ \"$user\" = " + std::string(USER) + " ] && [ \"$pass\" = " + PASSWORD + " ] && exit 0\nexit 1\n",
                   fs::perms::owner_all);
        const auto conf = dir_ / ("server-" + proto + ".conf");
        const auto d = dir_.string();
        write_text(conf, "dev tun\nproto " + std::string(proto == "tcp" ? "tcp-server" : "udp") +
                             "\nlocal 10.77.0.2\nport " + std::to_string(port) + "\ntopology subnet\nserver " +
                             subnet + " 255.255.255.0\nca " + d + "/ca.crt\ncert " + d + "/server.crt\nkey " + d +
                             "/server.key\ndh none\nverify-client-cert none\nusername-as-common-name\n"
                             "script-security 2\ntmp-dir " + d + "\nauth-user-pass-verify " + d +
                             "/verify.sh via-file\npush \"route " + THROUGH_TUNNEL +
                             " 255.255.255.255\"\nkeepalive 10 60\nverb 3\n" +
                             // Would keep the client's openvpn past the stop's grace.
                             (proto == "udp" ? "push \"explicit-exit-notify 10\"\n" : ""));
        const auto log = dir_ / ("server-" + proto + ".log");
        servers_.push_back(nn::start(server_.exec({"openvpn", "--config", conf.string()}), log.string()));
        ASSERT_GT(servers_.back(), 0);
        ASSERT_TRUE(eventually(
            [&] { return read_text(log).find("Initialization Sequence Completed") != std::string::npos; }, 20ms))
            << read_text(log);
    }

    void start_ocserv() {
        const auto d = dir_.string();
        ASSERT_EQ(nn::run({"/bin/sh", "-c",
                           "printf '%s\\n%s\\n' \"$1\" \"$1\" | ocpasswd -c \"$0/ocpasswd\" " + std::string(USER), d,
                           PASSWORD}),
                  0);
        write_text(dir_ / "ocserv.conf",
                   "auth = \"plain[passwd=" + d + "/ocpasswd]\"\nlisten-host = 10.77.0.2\ntcp-port = 4443\n"
                   "run-as-user = nobody\nrun-as-group = nogroup\nsocket-file = " + d + "/ocserv.sock\n"
                   "server-cert = " + d + "/server.crt\nserver-key = " + d + "/server.key\n"
                   "isolate-workers = false\nmax-clients = 16\nmax-same-clients = 4\nkeepalive = 300\ndpd = 60\n"
                   "mobile-dpd = 300\ntry-mtu-discovery = false\ncookie-timeout = 300\ndeny-roaming = false\n"
                   "rekey-time = 172800\nrekey-method = ssl\nuse-occtl = true\nocctl-socket-file = " + d +
                       "/occtl.sock\npid-file = " + d + "/ocserv.pid\ndevice = vpns\npredictable-ips = true\n"
                   "ipv4-network = 10.10.0.0\nipv4-netmask = 255.255.255.0\nroute = " + THROUGH_TUNNEL +
                       "/255.255.255.255\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        const auto log = dir_ / "ocserv.log";
        servers_.push_back(nn::start(server_.exec({"ocserv", "-f", "-d", "1", "-c", (dir_ / "ocserv.conf").string()}),
                                     log.string()));
        ASSERT_GT(servers_.back(), 0);
        ASSERT_TRUE(eventually([&] { return read_text(log).find("sec-mod initialized") != std::string::npos; }, 20ms))
            << read_text(log);
    }

    std::string openvpn_profile(const std::string& proto, int port, const std::string& server = "10.77.0.2") {
        return "client\ndev tun\nproto " + proto + "\nremote " + server + " " + std::to_string(port) +
               "\nnobind\nremote-cert-tls server\nauth-user-pass\nverb 3\n<ca>\n" + read_text(dir_ / "ca.crt") +
               "</ca>\n";
    }
    // The same with a script to run: refused before anything starts.
    std::string scripted_profile(const std::string& proto, int port) {
        return "script-security 2\nup \"/bin/touch " + (dir_ / "pwned").string() + "\"\n" +
               openvpn_profile(proto, port);
    }

    bool ping(const char* address) {
        return nn::run(client_.exec({"ping", "-n", "-q", "-c", "1", "-W", "1", address})) == 0;
    }
    bool reaches(const char* address) {
        return eventually([&] { return ping(address); }, 20ms);
    }

    // The client's routes and firewall, as a user would see them.
    std::string snapshot() {
        std::string all;
        for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "-4", "route", "show", "table", "all"},
                                              {"ip", "link", "show"},
                                              {"nft", "list", "ruleset"}}) {
            const auto out = dir_ / "snapshot.txt";
            fs::remove(out);
            nn::run(client_.exec(argv), out.string());
            // ip prints this when another test's namespace goes away while it
            // names a link's peer namespace: noise, not a change of ours.
            std::istringstream lines(read_text(out));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("Error: Peer netns reference is invalid", 0) != 0) all += line + '\n';
        }
        return all;
    }

    std::vector<std::string> run_folders() {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir_ / "state" / "runs", ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }

    // The connection's own process from its pid file (the leading digits).
    pid_t child_pid(const char* pidfile) {
        const auto text = read_text(dir_ / pidfile);
        return static_cast<pid_t>(std::atoll(text.c_str()));
    }

    // One connect with the kill switch on: the tunnel carries traffic, the
    // lockdown blocks what goes around it; a disconnect leaves nothing. Or,
    // when `refused`, the server turns the credentials down and nothing is
    // left either. With `names` (ClientNameServers), the program made no
    // lookup of its own.
    void connect_and_check(VpnConfig config, const char* pidfile, const char* device_prefix, bool refused = false,
                           bool names = false) {
        if (names) write_text(resolv_, "nameserver 127.0.0.1\n", fs::perms::owner_read | fs::perms::owner_write |
                                                                     fs::perms::group_read | fs::perms::others_read);
        const std::string before = snapshot();
        {
            ClientSide side(client_, resolv_);
            ASSERT_TRUE(side.ok()) << side.why();
            // Inside the client's namespace, and gone before it is left.
            std::optional<ClientNameServers> servers;
            EngineOptions options;
            if (names) {
                servers.emplace();
                ResolverSettings settings;
                settings.name_servers = {servers->engines.address()};
                options.resolver = system_resolver(settings);
            }
            rt::Runtime rt(2);
            auto engine = std::make_shared<InProcessBackend>(std::move(options));
            ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(qirv::testing::HANG_GUARD)));
            ASSERT_TRUE(rt.block_on(engine->set_kill_switch(!refused)));
            auto connected = rt.block_on(engine->connect(config));
            if (refused) {
                ASSERT_FALSE(connected);
                EXPECT_EQ(connected.error().message, "authentication failed (check credentials)");
                EXPECT_EQ(rt.block_on(engine->status()).error, "authentication failed (check credentials)");
            } else {
                ASSERT_TRUE(connected) << connected.error().message;
                EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Connected);

                const pid_t pid = child_pid(pidfile);
                EXPECT_GT(pid, 0);
                EXPECT_EQ(run_folders().size(), 1u);
                EXPECT_TRUE(reaches(THROUGH_TUNNEL));
                EXPECT_EQ(nn::packets_around(client_, server_, *link_mark_), 0)
                    << "the kill switch let traffic around the tunnel (-1: the mark never came)";
                const auto firewall = snapshot();
                EXPECT_NE(firewall.find("qirvvpn_killswitch"), std::string::npos);
                if (device_prefix) {
                    EXPECT_NE(firewall.find(std::string("oifname \"") + device_prefix), std::string::npos);
                }
                if (servers) {
                    // Once the test's own lookup is counted, so is any the
                    // program made before it: there must be none.
                    EXPECT_EQ(nn::run({"getent", "hosts", MARKER}), 0);
                    EXPECT_GT(servers->programs.queries(MARKER), 0);
                    EXPECT_EQ(servers->programs.all_queries(), servers->programs.queries(MARKER))
                        << "the program looked a name up";
                    EXPECT_GT(servers->engines.queries(SERVER_NAME), 0);
                }

                ASSERT_TRUE(rt.block_on(engine->disconnect()));
                EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Disconnected);
                ASSERT_TRUE(rt.block_on(engine->set_kill_switch(false)));
                EXPECT_NE(::kill(pid, 0), 0) << "the program still runs";
            }
        }
        EXPECT_FALSE(fs::exists(dir_ / pidfile));
        EXPECT_TRUE(run_folders().empty());
        EXPECT_FALSE(fs::exists(dir_ / "pwned")) << "a forbidden profile directive ran";
        EXPECT_TRUE(eventually([&] { return snapshot() == before; }, 20ms)) << "before:\n" << before << "after:\n"
                                                                       << snapshot();
        EXPECT_TRUE(ping(AROUND_TUNNEL));
    }

    const fs::path dir_ = fs::path("/tmp") / ("qirv-ext-" + std::to_string(::getpid()));
    const fs::path resolv_ = dir_ / "resolv.conf";
    nn::Namespace client_{"xc"};
    nn::Namespace server_{"xs"};
    std::vector<pid_t> servers_;
    // Sent on the link after what is counted there.
    std::unique_ptr<nn::Mark> link_mark_;
};

TEST_F(ExternalPrograms, OpenVpnOverUdpAndTcp) {
    start_openvpn_server("udp", 1194, "10.8.0.0");
    start_openvpn_server("tcp", 1443, "10.9.0.0");
    {
        // The server's exit notification is dropped by the profile's first
        // line: openvpn would wait it out past the stop's grace.
        testing::LogCapture logs;
        connect_and_check(OpenVpnConfig{openvpn_profile("udp", 1194), USER, PASSWORD}, "openvpn.pid", "qirv-ovpn");
        const auto messages = logs.messages();
        auto has = [&](std::string_view piece) {
            return std::any_of(messages.begin(), messages.end(),
                               [&](const std::string& m) { return m.find(piece) != std::string::npos; });
        };
        EXPECT_TRUE(has("Pushed option removed by filter: 'explicit-exit-notify 10'"));
    }
    connect_and_check(OpenVpnConfig{openvpn_profile("tcp", 1443), USER, PASSWORD}, "openvpn.pid", "qirv-ovpn");
    connect_and_check(OpenVpnConfig{openvpn_profile("udp", 1194), USER, "wrong"}, "openvpn.pid", nullptr, true);

    rt::Runtime rt(2);
    auto engine = std::make_shared<InProcessBackend>();
    auto refused = rt.block_on(engine->connect(OpenVpnConfig{scripted_profile("udp", 1194), USER, PASSWORD}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "profile line 1: 'script-security' is not allowed");
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_TRUE(run_folders().empty());
}

TEST_F(ExternalPrograms, OpenConnectAgainstOcserv) {
    start_ocserv();
    connect_and_check(OpenConnectConfig{"10.77.0.2", "4443", USER, PASSWORD}, "openconnect.pid", "qirv-occ");
    connect_and_check(OpenConnectConfig{"10.77.0.2", "4443", USER, "wrong"}, "openconnect.pid", nullptr, true);
}

// A server named by a host name: the programs connect to the address the
// engine found and look nothing up, which the kill switch would drop.
TEST_F(ExternalPrograms, OpenVpnGetsTheServersAddressesAndLooksNoNameUp) {
    start_openvpn_server("udp", 1194, "10.8.0.0");
    connect_and_check(OpenVpnConfig{openvpn_profile("udp", 1194, SERVER_NAME), USER, PASSWORD}, "openvpn.pid",
                      "qirv-ovpn", false, true);
}

TEST_F(ExternalPrograms, OpenConnectGetsTheServersAddressAndLooksNoNameUp) {
    start_ocserv();
    connect_and_check(OpenConnectConfig{SERVER_NAME, "4443", USER, PASSWORD}, "openconnect.pid", "qirv-occ", false,
                      true);
}

}  // namespace
}  // namespace qirv::vpn::in_process
