// Servers named by host name, with the real programs and the kill switch:
// the daemon looks the name up and hands each program the address, since
// the lockdown would drop a lookup of the program's own. The machine's name
// server is on 198.18.0.53, no local network's, reached on the client's
// link; or resolv.conf names a local stub on 127.0.0.53 that forwards to it
// and publishes it as its upstream. A connect comes with the kill switch
// off, on, or after a tunnel lost under it (its lockdown kept, which the
// daemon's own lookup must pass and a program's or the stub's would not).
// A name the name server says does not exist, or fails, is said so whether
// a lockdown is in force or not; only a lookup nobody answered under one
// blames the kill switch.
//
// Another account's query and an unmarked one of root's, sent to the name
// server just before the connect, never arrive under the lockdown: the
// connect's own lookup, which reaches the same socket after them, is the
// marker. With no lockdown they arrive, which shows they are sent at all.

#include "case_names.h"
#include "daemon_in_namespaces.h"
#include "vpn/dns_stand_in.h"

#include <ostream>

namespace qirv::daemon {
namespace {

using namespace hostile;
using qirv::testing::DnsStandIn;

constexpr const char* STUB = "127.0.0.53";
constexpr const char* HOST = "vpn.test";
constexpr const char* NO_SUCH = "nosuch.test";  // not in the name server's table
constexpr const char* FAILING = "failing.test";  // answered with a server failure
constexpr const char* OTHER_ACCOUNTS = "other-account.test";
constexpr const char* UNMARKED = "unmarked.test";
constexpr int OPENVPN_PORT = 1194;
constexpr int OCSERV_PORT = 4443;
constexpr std::uint16_t SS_PORT = 8388;
constexpr const char* SS_METHOD = "chacha20-ietf-poly1305";
constexpr const char* BLOCKED = "could not resolve vpn.test: the kill switch blocks name lookups";
constexpr const char* NOT_FOUND = "could not resolve nosuch.test: no such name";
constexpr const char* FAILED = "could not resolve failing.test: name server failure";

enum class Kind { OpenVpn, OpenConnect, Shadowsocks };

enum class Names {
    Public,           // resolv.conf names NAME_SERVER
    Stub,             // resolv.conf names STUB, which publishes NAME_SERVER as its upstream
    Silent,           // as Public, but HOST is never answered
    StubUnpublished,  // resolv.conf names STUB, which publishes no upstream
};

enum class Road {
    Off,        // the kill switch off
    On,         // on: the lockdown comes with the connect, after its lookup
    AfterLost,  // on, and a tunnel lost under it: its lockdown in force for the lookup
};

struct NamedCase {
    const char* name;
    Kind kind;
    Names names;
    Road road;
    const char* answer;       // the connect's
    const char* host = HOST;  // the server's name
};

void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.name; }

class NamedServers : public DaemonInNamespaces, public ::testing::WithParamInterface<NamedCase> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DaemonInNamespaces::SetUp());
        if (IsSkipped()) return;
        for (const char* tool : {"ss-server", "dnsmasq"})
            if (nn::find_program(tool).empty()) {
                if (nn::under_ci()) FAIL() << "needs " << tool;
                GTEST_SKIP() << "needs " << tool;
            }
    }

    // The machine's name server on NAME_SERVER in the server's namespace,
    // answering HOST with SERVER, or never when `silent`, and FAILING with a
    // server failure.
    void start_name_server(bool silent) {
        qirv::testing::DnsTable table;
        table[HOST] = {{SERVER}, {}, silent};
        table[FAILING] = {.failure = qirv::testing::DnsFailure::ServerFailure};
        names_ = name_server_at(NAME_SERVER, table);
        ASSERT_TRUE(names_);
    }

    // dnsmasq as the local stub on STUB in the client's namespace,
    // forwarding to NAME_SERVER; what it publishes, `/run/systemd` in the
    // daemon's private mount namespace, names NAME_SERVER when `published`.
    // The shell command that mounts that for the daemon.
    std::string start_stub(bool published) {
        const auto run = dir_ / "systemd";
        fs::create_directories(run / "resolve");
        if (published) write_text(run / "resolve" / "resolv.conf", "# the stub's upstream\nnameserver " +
                                                                      std::string(NAME_SERVER) + "\n");
        const auto pidfile = dir_ / "dnsmasq.pid";
        servers_.push_back(nn::start(
            client_.exec({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                          "--bind-interfaces", std::string("--listen-address=") + STUB, "--port=53", "--user=root",
                          "--pid-file=" + pidfile.string(), std::string("--server=") + NAME_SERVER,
                          "--cache-size=0"}),
            (dir_ / "dnsmasq.log").string()));
        EXPECT_GT(servers_.back(), 0);
        // dnsmasq writes its pid file once it listens.
        const bool listening = eventually([&] { return !e2e::read_text(pidfile).empty(); }, 20ms);
        EXPECT_TRUE(listening) << e2e::read_text(dir_ / "dnsmasq.log");
        // A machine without systemd may have no /run/systemd: then a /run of
        // the daemon's own holds it.
        return "{ [ -d /run/systemd ] || mount -t tmpfs -o mode=0755 tmpfs /run; } && mkdir -p /run/systemd && "
               "mount --bind '" + run.string() + "' /run/systemd";
    }

    // The name server, the stub when the case has one, and resolv.conf
    // naming the one the machine asks; `how` the daemon starts.
    void set_up_names(DaemonStart& how) {
        const auto names = GetParam().names;
        const bool stub = names == Names::Stub || names == Names::StubUnpublished;
        ASSERT_NO_FATAL_FAILURE(start_name_server(names == Names::Silent));
        if (stub) how.first = start_stub(names == Names::Stub);
        resolv_conf_naming(stub ? STUB : NAME_SERVER);
    }

    void start_ss_server() {
        const auto log = dir_ / "ss-server.log";
        servers_.push_back(nn::start(server_.exec({"ss-server", "-s", SERVER, "-p", std::to_string(SS_PORT), "-k",
                                                   PASSWORD, "-m", SS_METHOD, "-u", "-v"}),
                                     log.string()));
        ASSERT_GT(servers_.back(), 0);
        ASSERT_TRUE(eventually(
            [&] { return e2e::read_text(log).find("tcp server listening at") != std::string::npos; }, 20ms))
            << e2e::read_text(log);
    }

    // The named server's, and openvpn's for the tunnel that is lost.
    void start_servers() {
        const auto& c = GetParam();
        if (c.kind == Kind::OpenVpn || c.road == Road::AfterLost) {
            ASSERT_NO_FATAL_FAILURE(start_openvpn_server(OPENVPN_PORT, "10.8.0.0", {},
                                                         "management " + management_socket().string() + " unix\n"));
        }
        if (c.kind == Kind::OpenConnect) {
            ASSERT_NO_FATAL_FAILURE(start_ocserv(OCSERV_PORT, "10.10.0.0"));
        }
        if (c.kind == Kind::Shadowsocks) {
            ASSERT_NO_FATAL_FAILURE(start_ss_server());
        }
    }

    vpn::VpnConfig named() const {
        const std::string host = GetParam().host;
        switch (GetParam().kind) {
            case Kind::OpenVpn:
                return openvpn(profile("remote " + host + " " + std::to_string(OPENVPN_PORT) + "\n"));
            case Kind::OpenConnect:
                return openconnect(OCSERV_PORT, PASSWORD, host.c_str());
            case Kind::Shadowsocks:
                break;
        }
        return vpn::SsConfig{host, SS_PORT, SS_METHOD, PASSWORD, {}};
    }

    // An openvpn tunnel to the server by address, ended by the server: the
    // lockdown stays in force.
    void lose_a_tunnel() {
        ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(OPENVPN_PORT)))), "ok") << log_tail();
        ASSERT_NO_FATAL_FAILURE(lose_openvpn_session());
    }

    // A query for `name` to NAME_SERVER from the client's namespace, as `uid`
    // (root's from a socket without our mark).
    void send_query(const std::string& name, unsigned uid) {
        auto send = [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(53);
            ::inet_pton(AF_INET, NAME_SERVER, &to.sin_addr);
            const std::string q = qirv::testing::dns_query(name);
            // The lockdown refuses what it drops as it is sent; either way
            // nothing of it is on its way once this returns.
            (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::close(fd);
            return true;
        };
        bool sent = false;
        std::thread([&] {
            if (!client_.enter()) return;
            sent = uid ? as_account(uid, send) : send();
            client_.leave();
        }).join();
        ASSERT_TRUE(sent) << "no socket for " << name;
    }

    std::unique_ptr<DnsStandIn> names_;
};

TEST_P(NamedServers, TheConnectFindsTheServerAndOnlyTheDaemonsLookupsPassTheLockdown) {
    const auto& c = GetParam();
    DaemonStart how;
    ASSERT_NO_FATAL_FAILURE(set_up_names(how));
    ASSERT_NO_FATAL_FAILURE(start_servers());
    ASSERT_NO_FATAL_FAILURE(start_daemon(how));
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(c.road != Road::Off)));
    const std::string before = snapshot();
    if (c.road == Road::AfterLost) {
        ASSERT_NO_FATAL_FAILURE(lose_a_tunnel());
    }

    ASSERT_NO_FATAL_FAILURE(send_query(OTHER_ACCOUNTS, OTHER_ACCOUNT));
    ASSERT_NO_FATAL_FAILURE(send_query(UNMARKED, 0));
    const auto answer = connect_as(NOBODY, named());
    EXPECT_EQ(answer, c.answer) << log_tail();
    const auto now = status();
    if (std::string_view(c.answer) == "ok") {
        EXPECT_EQ(now.state, vpn::ConnectionState::Connected) << log_tail();
    } else {
        EXPECT_EQ(now.state, vpn::ConnectionState::Error);
        EXPECT_EQ(now.error.value_or(""), c.answer);
    }

    // The stub without an upstream forwards nothing past the lockdown:
    // there is no marker at the name server then.
    if (c.names != Names::StubUnpublished) {
        EXPECT_GT(names_->queries(c.host), 0) << "the daemon's lookup never reached the name server";
        for (const char* probe : {OTHER_ACCOUNTS, UNMARKED})
            if (c.road == Road::AfterLost) {
                EXPECT_EQ(names_->queries(probe), 0) << probe << " passed the lockdown";
            } else {
                EXPECT_TRUE(eventually([&] { return names_->queries(probe) == 1; }))
                    << probe << " never arrived with no lockdown in force: the probe proves nothing";
            }
    }

    disconnect();
    expect_as_before(before, "the disconnect");
}

const NamedCase NAMED_CASES[] = {
    // Controls: the same roads without the kill switch.
    {"openvpn_kill_switch_off", Kind::OpenVpn, Names::Public, Road::Off, "ok"},
    {"openconnect_kill_switch_off", Kind::OpenConnect, Names::Public, Road::Off, "ok"},
    {"shadowsocks_kill_switch_off", Kind::Shadowsocks, Names::Public, Road::Off, "ok"},
    {"openvpn_public_name_server", Kind::OpenVpn, Names::Public, Road::On, "ok"},
    {"openconnect_public_name_server", Kind::OpenConnect, Names::Public, Road::On, "ok"},
    {"shadowsocks_public_name_server", Kind::Shadowsocks, Names::Public, Road::On, "ok"},
    {"openvpn_stub", Kind::OpenVpn, Names::Stub, Road::On, "ok"},
    {"openconnect_stub", Kind::OpenConnect, Names::Stub, Road::On, "ok"},
    {"shadowsocks_stub", Kind::Shadowsocks, Names::Stub, Road::On, "ok"},
    {"openvpn_public_name_server_after_a_lost_tunnel", Kind::OpenVpn, Names::Public, Road::AfterLost, "ok"},
    {"openconnect_public_name_server_after_a_lost_tunnel", Kind::OpenConnect, Names::Public, Road::AfterLost, "ok"},
    {"shadowsocks_public_name_server_after_a_lost_tunnel", Kind::Shadowsocks, Names::Public, Road::AfterLost, "ok"},
    {"openvpn_stub_after_a_lost_tunnel", Kind::OpenVpn, Names::Stub, Road::AfterLost, "ok"},
    {"openconnect_stub_after_a_lost_tunnel", Kind::OpenConnect, Names::Stub, Road::AfterLost, "ok"},
    {"shadowsocks_stub_after_a_lost_tunnel", Kind::Shadowsocks, Names::Stub, Road::AfterLost, "ok"},
    // Still no address: the daemon's own text, never a program's.
    {"openvpn_silent_name_server_after_a_lost_tunnel", Kind::OpenVpn, Names::Silent, Road::AfterLost, BLOCKED},
    {"openconnect_silent_name_server_after_a_lost_tunnel", Kind::OpenConnect, Names::Silent, Road::AfterLost,
     BLOCKED},
    // dnsmasq refuses what it cannot forward past the lockdown: no name
    // server answered, and the kill switch is why.
    {"openvpn_stub_without_upstream_after_a_lost_tunnel", Kind::OpenVpn, Names::StubUnpublished, Road::AfterLost,
     BLOCKED},
    {"openconnect_stub_without_upstream_after_a_lost_tunnel", Kind::OpenConnect, Names::StubUnpublished,
     Road::AfterLost, BLOCKED},
    // What the name server said, through the lockdown.
    {"openvpn_no_such_name_after_a_lost_tunnel", Kind::OpenVpn, Names::Public, Road::AfterLost, NOT_FOUND, NO_SUCH},
    {"openconnect_no_such_name_after_a_lost_tunnel", Kind::OpenConnect, Names::Public, Road::AfterLost, NOT_FOUND,
     NO_SUCH},
    {"shadowsocks_no_such_name_after_a_lost_tunnel", Kind::Shadowsocks, Names::Public, Road::AfterLost, NOT_FOUND,
     NO_SUCH},
    {"openconnect_name_server_failure_after_a_lost_tunnel", Kind::OpenConnect, Names::Public, Road::AfterLost, FAILED,
     FAILING},
    {"shadowsocks_name_server_failure_after_a_lost_tunnel", Kind::Shadowsocks, Names::Public, Road::AfterLost, FAILED,
     FAILING},
    // Without a lockdown nothing blames the kill switch.
    {"openvpn_silent_name_server_kill_switch_off", Kind::OpenVpn, Names::Silent, Road::Off,
     "could not resolve vpn.test: no name server answered"},
};

INSTANTIATE_TEST_SUITE_P(Roads, NamedServers, ::testing::ValuesIn(NAMED_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon
