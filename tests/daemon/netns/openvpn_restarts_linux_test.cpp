// The server resets the session (openvpn's client-kill with RESTART) after
// its operator changed what the client gets: a new pool address, or a new
// set of pushed routes. openvpn then opens its device anew and hands the
// network over again, and the kernel has taken the routes on the old device
// with it. qirvvpnd sets the new network up: the status says connecting from
// the restart until it is in place, never connected without the tunnel's
// routes; afterwards the tunnel carries what is routed into it and nothing
// goes around it; the disconnect leaves the namespace as before. With the
// options unchanged openvpn keeps its device and the routes on it.

#include "case_names.h"
#include "hostile_servers.h"

#include <iostream>

namespace qirv::daemon {
namespace {

using namespace hostile;

constexpr int OPENVPN_PORT = 1194;
constexpr const char* DEVICE = "qirv-ovpn0";

struct RestartCase {
    const char* name;
    // The client-config-dir file of USER before and after the restart.
    const char* before;
    const char* after;
    bool kill_switch;
    // Routed into the tunnel before the restart and not after, and the
    // other way round; the device's address after the restart, if it is
    // given out to USER alone.
    const char* old_route;
    const char* new_route;
    const char* address;
    // openvpn keeps its device (the options did not change).
    bool kept;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

// The lines of `routes` that begin with `destination` and go into the device.
bool routed_into_tunnel(const std::string& routes, const std::string& destination) {
    for (const auto& line : lines_of(routes))
        if (line.rfind(destination + " dev " + DEVICE + " ", 0) == 0) return true;
    return false;
}

class OpenVpnRestarts : public HostileServers, public ::testing::WithParamInterface<RestartCase> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HostileServers::SetUp());
        if (IsSkipped()) return;
        through_ = bound_udp_socket(server_, THROUGH_TUNNEL, COUNTED_PORT);
        ASSERT_GE(through_, 0);
        // Counts what comes for THROUGH_TUNNEL on the plain link (the
        // server's table drops it after).
        write_text(dir_ / "plain.nft", "table inet qirv_plain_count {\n chain input {\n"
                                       "  type filter hook input priority -10; policy accept;\n"
                                       "  iifname \"" + nn::server_link() + "\" ip daddr " +
                                           THROUGH_TUNNEL + " counter\n }\n}\n");
        ASSERT_EQ(nn::run(server_.exec({"nft", "-f", (dir_ / "plain.nft").string()})), 0);
    }
    void TearDown() override {
        HostileServers::TearDown();
        if (through_ >= 0) ::close(through_);
    }

    fs::path management_socket() const { return dir_ / "openvpn-management.sock"; }
    fs::path client_config() const { return dir_ / "ccd" / USER; }

    // Of five datagrams sent from the client to THROUGH_TUNNEL, how many
    // the server received through the tunnel.
    int datagrams_through() { return datagrams_to(THROUGH_TUNNEL, through_); }

    // Packets for THROUGH_TUNNEL that reached the server on the plain link.
    int on_the_plain_link() {
        const auto listed = output_of(server_.exec({"nft", "list", "table", "inet", "qirv_plain_count"}));
        const auto at = listed.find("counter packets ");
        return at == std::string::npos ? -1 : std::atoi(listed.c_str() + at + 16);
    }

    std::string log_since(std::size_t from) const {
        const auto text = e2e::read_text(log_path());
        return from < text.size() ? text.substr(from) : std::string();
    }

    int through_ = -1;
};

TEST_P(OpenVpnRestarts, TheNewNetworkIsSetUpAndTheStatusSaysConnectingUntilItIs) {
    const auto& c = GetParam();
    fs::create_directories(client_config().parent_path());
    write_text(client_config(), c.before, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(OPENVPN_PORT, "10.8.0.0", {},
                                                 "client-config-dir " + client_config().parent_path().string() +
                                                     "\nmanagement " + management_socket().string() + " unix\n"));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    if (c.kill_switch) {
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    }
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(OPENVPN_PORT)))), "ok") << log_tail();
    // The control: the tunnel carries what goes to THROUGH_TUNNEL.
    EXPECT_TRUE(routed_into_tunnel(routes(), c.old_route)) << routes();
    EXPECT_EQ(datagrams_through(), 5) << log_tail();
    const int plain = on_the_plain_link();
    ASSERT_GE(plain, 0);

    write_text(client_config(), c.after, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const auto from = e2e::read_text(log_path()).size();
    ASSERT_EQ(kill_openvpn_client(management_socket(), "RESTART"), "SUCCESS: client-kill command succeeded\n");

    // From openvpn's restart line until it is up again: connecting, and
    // whenever the status says connected, the tunnel's routes are there.
    bool restarted = false, connecting = false, again = false;
    std::string missing;
    const auto started = std::chrono::steady_clock::now();
    e2e::wait_for(
        [&] {
            restarted = restarted || log_since(from).find("received, process restarting") != std::string::npos;
            if (!restarted) return false;
            // Meant for the tunnel while it is set up anew: never on the
            // plain link, kill switch off too.
            send_datagrams(THROUGH_TUNNEL);
            const auto state = status().state;
            const auto now = routes();
            if (state == vpn::ConnectionState::Connecting) connecting = true;
            if (state != vpn::ConnectionState::Connected) return false;
            if (!routed_into_tunnel(now, THROUGH_TUNNEL) || !routed_into_tunnel(now, c.new_route))
                missing = "connected without the tunnel's routes:\n" + now;
            again = connecting;
            return again || !missing.empty();
        },
        HANG_GUARD);
    ASSERT_TRUE(restarted) << "openvpn did not restart\n" << log_tail();
    EXPECT_TRUE(missing.empty()) << missing << log_tail();
    EXPECT_EQ(on_the_plain_link(), plain) << "traffic for the tunnel went out on the plain link while openvpn restarted";
    ASSERT_TRUE(again) << "the status never said connecting, then connected again (now "
                       << vpn::json_name(status().state) << ")\n" << log_tail();
    std::cout << "[          ] connected again " << seconds(std::chrono::steady_clock::now() - started)
              << " after the reset\n";
    const auto since = log_since(from);
    EXPECT_EQ(since.find(std::string("TUN/TAP device ") + DEVICE + " opened") == std::string::npos, c.kept) << since;

    const auto now = routes();
    EXPECT_TRUE(routed_into_tunnel(now, c.new_route)) << now;
    if (std::string(c.old_route) != c.new_route) {
        EXPECT_FALSE(routed_into_tunnel(now, c.old_route)) << now;
    }
    if (c.address) {
        const auto device = output_of(client_.exec({"ip", "-4", "-br", "addr", "show", "dev", DEVICE}));
        EXPECT_NE(device.find(std::string(" ") + c.address + "/"), std::string::npos) << device;
    }
    EXPECT_EQ(datagrams_through(), 5) << "the tunnel carries nothing after the restart\n" << now << log_tail();
    EXPECT_EQ(on_the_plain_link(), plain) << "traffic for the tunnel went out on the plain link while openvpn restarted";
    if (c.kill_switch) {
        expect_admits_only_the_tunnel("qirv-ovpn", true);
        expect_nothing_around("after the restart");
    }

    disconnect();
    expect_as_before(before, "the disconnect after openvpn's restart");
}

constexpr const char* POOL_50 = "ifconfig-push 10.8.0.50 255.255.255.0\n";
constexpr const char* POOL_60 = "ifconfig-push 10.8.0.60 255.255.255.0\n";
constexpr const char* ROUTES_1 = "push \"route 203.0.113.1 255.255.255.255\"\n";
constexpr const char* ROUTES_2 = "push \"route 203.0.113.2 255.255.255.255\"\n";

const RestartCase RESTART_CASES[] = {
    {"a_new_pool_address", POOL_50, POOL_60, false, THROUGH_TUNNEL, THROUGH_TUNNEL, "10.8.0.60", false},
    {"a_new_pool_address_with_the_kill_switch", POOL_50, POOL_60, true, THROUGH_TUNNEL, THROUGH_TUNNEL, "10.8.0.60",
     false},
    {"a_new_route_set", ROUTES_1, ROUTES_2, false, "203.0.113.1", "203.0.113.2", nullptr, false},
    {"a_new_route_set_with_the_kill_switch", ROUTES_1, ROUTES_2, true, "203.0.113.1", "203.0.113.2", nullptr,
     false},
    {"the_same_options", POOL_50, POOL_50, false, THROUGH_TUNNEL, THROUGH_TUNNEL, "10.8.0.50", true},
};

INSTANTIATE_TEST_SUITE_P(Servers, OpenVpnRestarts, ::testing::ValuesIn(RESTART_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon
