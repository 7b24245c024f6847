// The name servers and search domains openvpn and openconnect hand over:
// qirvvpnd writes a name server into resolv.conf only once a host route
// takes it into the tunnel, so that no query to it leaves on the physical
// link, with the kill switch on or off (the lockdown admits the LAN); it
// never writes the VPN server's own address, which its host route keeps
// outside; a pushed domain goes into the search line while up, and every end
// puts the namespace, resolv.conf byte for byte among it, back as before.

#include "hostile_servers.h"

#include <regex>

namespace qirv::daemon {
namespace {

using namespace hostile;

// A name server on the client's LAN, which the lockdown admits.
constexpr const char* LAN_NAME_SERVER = LAN_HOST;

class HandedDns : public HostileServers {
protected:
    // The server's namespace answers for LAN_NAME_SERVER on the client's
    // link, and counts the datagrams to its port 53 by the way they came:
    // over the client's link, or out of a tunnel.
    void count_queries() {
        const std::string link = nn::server_link();
        ASSERT_EQ(server_.ip({"addr", "add", std::string(LAN_NAME_SERVER) + "/32", "dev", link}), 0);
        mark_ = std::make_unique<nn::Mark>(server_, LAN_NAME_SERVER);
        ASSERT_TRUE(mark_->ok());
        const std::string rule = std::string(" ip daddr ") + LAN_NAME_SERVER + " udp dport 53 counter name ";
        write_text(dir_ / "count.nft", "table inet qirv_dns_count {\n counter link { }\n counter tunnel { }\n"
                                       " chain pre {\n  type filter hook prerouting priority -300; policy accept;\n"
                                       "  iifname \"" + link + "\"" + rule + "\"link\"\n"
                                       "  iifname != \"" + link + "\"" + rule + "\"tunnel\"\n }\n}\n");
        ASSERT_EQ(nn::run(server_.exec({"nft", "-f", (dir_ / "count.nft").string()})), 0);
    }

    int counted(const char* counter) {
        const auto text = output_of(server_.exec({"nft", "list", "counter", "inet", "qirv_dns_count", counter}));
        std::smatch m;
        return std::regex_search(text, m, std::regex("packets ([0-9]+)")) ? std::stoi(m[1]) : -1;
    }

    // Sends five queries' worth of datagrams to LAN_NAME_SERVER:53 from the
    // client's namespace, as its resolver would, and a mark to the same
    // address after them: once it has come, they have been counted, by
    // whichever way they took.
    void query() {
        ASSERT_TRUE(mark_->after(client_, [] { nn::send_datagrams(LAN_NAME_SERVER, 53, 5, "query"); }))
            << "the mark sent after the queries never came\n" << routes() << log_tail();
    }

    // The program's server, pushing `options` (openvpn's pushed options or
    // ocserv's configuration lines), and the connect that reaches it.
    vpn::VpnConfig serve(bool openconnect, const std::vector<std::string>& options) {
        if (!openconnect) {
            start_openvpn_server(1194, "10.8.0.0", options);
            return openvpn(profile(remote(1194)));
        }
        std::string lines;
        for (const auto& o : options) lines += o + "\n";
        start_ocserv(4443, "10.10.0.0", lines);
        return this->openconnect(4443);
    }

    std::string resolv_conf() const { return e2e::read_text(resolv_); }

    std::unique_ptr<nn::Mark> mark_;  // at LAN_NAME_SERVER
};

std::string program_name(bool openconnect) { return openconnect ? "openconnect" : "openvpn"; }

// ---- a name server on the LAN ----

struct LanCase {
    bool openconnect;
    bool kill_switch;
};

void PrintTo(const LanCase& c, std::ostream* os) {
    *os << program_name(c.openconnect) << (c.kill_switch ? ", kill switch on" : "");
}

class LanNameServer : public HandedDns, public ::testing::WithParamInterface<LanCase> {};

TEST_P(LanNameServer, IsAskedThroughTheTunnelOnly) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(count_queries());
    vpn::VpnConfig config;
    ASSERT_NO_FATAL_FAILURE(config = serve(c.openconnect, {c.openconnect ? std::string("dns = ") + LAN_NAME_SERVER
                                                                         : std::string("dhcp-option DNS ") +
                                                                               LAN_NAME_SERVER}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(c.kill_switch)));
    // The control: before the connect the queries go over the link, where
    // they are counted.
    ASSERT_NO_FATAL_FAILURE(query());
    ASSERT_EQ(counted("link"), 5);
    ASSERT_EQ(counted("tunnel"), 0);
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, config), "ok") << log_tail();
    EXPECT_NE(resolv_conf().find(std::string("nameserver ") + LAN_NAME_SERVER + "\n"), std::string::npos)
        << "the handed name server is not in resolv.conf:\n" << resolv_conf() << log_tail();
    ASSERT_NO_FATAL_FAILURE(query());
    EXPECT_EQ(counted("link"), 5) << "queries to the handed name server left on the physical link:\n"
                                  << routes() << log_tail();
    EXPECT_EQ(counted("tunnel"), 5) << "the queries did not come through the tunnel:\n" << routes() << log_tail();
    disconnect();
    expect_as_before(before, "the disconnect");
}

INSTANTIATE_TEST_SUITE_P(Programs, LanNameServer,
                         ::testing::Values(LanCase{false, false}, LanCase{false, true}, LanCase{true, false},
                                           LanCase{true, true}),
                         [](const auto& info) {
                             return program_name(info.param.openconnect) +
                                    (info.param.kill_switch ? "_kill_switch_on" : "_kill_switch_off");
                         });

// ---- a name server at the VPN server's own address ----

class ServersOwnAddress : public HandedDns, public ::testing::WithParamInterface<bool> {};

TEST_P(ServersOwnAddress, IsNotWritten) {
    const bool oc = GetParam();
    // The machine's own name server is another, so that what the file names
    // while up can only be what the daemon wrote.
    resolv_conf_naming("192.0.2.53");
    vpn::VpnConfig config;
    ASSERT_NO_FATAL_FAILURE(config = oc ? serve(true, {std::string("dns = ") + SERVER,
                                                       std::string("dns = ") + THROUGH_TUNNEL})
                                        : serve(false, {std::string("dhcp-option DNS ") + SERVER,
                                                        std::string("dhcp-option DNS ") + THROUGH_TUNNEL}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, config), "ok") << log_tail();
    const auto up = resolv_conf();
    EXPECT_EQ(up.find(std::string("nameserver ") + SERVER), std::string::npos)
        << "the VPN server's own address, reached outside the tunnel, is a name server:\n" << up;
    EXPECT_NE(up.find(std::string("nameserver ") + THROUGH_TUNNEL + "\n"), std::string::npos) << up << log_tail();
    EXPECT_NE(e2e::read_text(log_path()).find(std::string("name server ") + SERVER +
                                              " left out: the VPN server's own address"),
              std::string::npos)
        << log_tail();
    disconnect();
    expect_as_before(before, "the disconnect");
}

INSTANTIATE_TEST_SUITE_P(Programs, ServersOwnAddress, ::testing::Bool(),
                         [](const auto& info) { return program_name(info.param); });

// ---- a pushed search domain ----

class SearchDomain : public HandedDns, public ::testing::WithParamInterface<bool> {};

TEST_P(SearchDomain, IsSearchedWhileUpAndTheFileIsAsBeforeAfter) {
    const bool oc = GetParam();
    const std::string original = marker_ + "\r\ndomain home.lan\nnameserver " + SERVER + "\noptions edns0";
    write_text(resolv_, original,
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    vpn::VpnConfig config;
    ASSERT_NO_FATAL_FAILURE(
        config = oc ? serve(true, {"default-domain = corp.example", std::string("dns = ") + THROUGH_TUNNEL})
                    : serve(false, {"dhcp-option DOMAIN corp.example", std::string("dhcp-option DNS ") + THROUGH_TUNNEL}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, config), "ok") << log_tail();
    EXPECT_EQ(resolv_conf(), marker_ + "\r\nsearch corp.example home.lan\nnameserver " + THROUGH_TUNNEL +
                                 "\noptions edns0")
        << log_tail();
    disconnect();
    expect_as_before(before, "the disconnect");
    EXPECT_EQ(resolv_conf(), original);
}

INSTANTIATE_TEST_SUITE_P(Programs, SearchDomain, ::testing::Bool(),
                         [](const auto& info) { return program_name(info.param); });

}  // namespace
}  // namespace qirv::daemon
