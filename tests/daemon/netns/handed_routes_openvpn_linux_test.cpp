// qirvvpnd as root runs Debian's openvpn, which sets no route itself: its
// route-up script hands the network over and the daemon sets it up, each
// change in the crash record first. Against servers that push a route the
// machine has already (through a LAN host, or its own LAN) or thousands of
// routes around the tunnel, and daemons killed while the routes go in: the
// machine's own routes stay as they are while connected, and every end,
// also a new start after a kill, leaves the namespace as before the connect.

#include "case_names.h"
#include "hostile_servers.h"

namespace qirv::daemon {
namespace {

using namespace hostile;

// The lines of `routes` (as `ip -4 route show table all` prints them) that
// begin with `destination`.
std::vector<std::string> routes_to(const std::string& routes, const std::string& destination) {
    std::vector<std::string> out;
    for (auto line : lines_of(routes))
        if (line.rfind(destination + " ", 0) == 0) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.push_back(line);
        }
    return out;
}

// ---- a pushed route the machine has already ----

struct ExistingRouteCase {
    const char* name;
    const char* pushed;
    const char* destination;  // of the route pushed
    bool machine_route;       // the machine routes 192.0.2.0/24 through LAN_HOST
    // While connected, the route to `destination` is the tunnel's (the
    // control); otherwise it is the machine's, as before.
    bool into_tunnel;
};

void PrintTo(const ExistingRouteCase& c, std::ostream* os) { *os << c.name; }

class ExistingRoutes : public HostileServers, public ::testing::WithParamInterface<ExistingRouteCase> {};

TEST_P(ExistingRoutes, StayAsTheyAreWhileConnectedAndAfter) {
    const auto& c = GetParam();
    if (c.machine_route) {
        ASSERT_EQ(client_.ip({"route", "add", "192.0.2.0/24", "via", LAN_HOST}), 0);
    }
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0", {c.pushed}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();
    const auto machines = routes_to(routes(), c.destination);

    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194)))), "ok") << log_tail();
    const std::string now = routes();
    if (c.into_tunnel) {
        EXPECT_EQ(routes_to(now, c.destination), std::vector<std::string>{std::string(c.destination) +
                                                                           " dev qirv-ovpn0 proto 75 scope link"})
            << "the pushed route is not the tunnel's:\n" << now;
    } else {
        ASSERT_FALSE(machines.empty());
        EXPECT_EQ(routes_to(now, c.destination), machines) << "the machine's own route changed:\n" << now;
    }
    // The tunnel carries what the server routes through it.
    EXPECT_NE(routes_to(now, THROUGH_TUNNEL), std::vector<std::string>{}) << now;
    EXPECT_TRUE(eventually([&] { return ping(THROUGH_TUNNEL); }, 20ms)) << "the tunnel carries nothing\n" << log_tail();
    disconnect();
    expect_as_before(before, "the disconnect");
}

const ExistingRouteCase EXISTING_ROUTE_CASES[] = {
    {"control_into_the_tunnel", "route 192.0.2.0 255.255.255.0", "192.0.2.0/24", false, true},
    {"through_a_lan_host", "route 192.0.2.0 255.255.255.0", "192.0.2.0/24", true, false},
    {"through_a_lan_host_pushed_with_net_gateway", "route 192.0.2.0 255.255.255.0 net_gateway", "192.0.2.0/24", true,
     false},
    {"the_clients_own_lan", "route 10.77.0.0 255.255.255.0", "10.77.0.0/24", false, false},
};

INSTANTIATE_TEST_SUITE_P(Servers, ExistingRoutes, ::testing::ValuesIn(EXISTING_ROUTE_CASES), test_names::by_name);

// ---- the daemon killed ----

class KilledDaemons : public HostileServers {
protected:
    // 3000 host routes around the tunnel.
    static std::vector<std::string> many_routes() {
        std::vector<std::string> pushed;
        for (int i = 0; i < 3000; ++i)
            pushed.push_back("route 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                             " 255.255.255.255 net_gateway");
        return pushed;
    }

    static int around_routes(const std::string& routes) {
        int n = 0;
        for (const auto& line : lines_of(routes)) n += line.rfind("198.18.", 0) == 0;
        return n;
    }

    // SIGKILLs the daemon, starts a new one and waits for its start-up
    // clean-up (the orphaned openvpn ended, the crash record replayed).
    void kill_and_restart() {
        ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
        nn::wait_exit(daemon_);
        daemon_ = -1;
        start_daemon_for_many();
    }

    // openvpn takes its time over thousands of pushed options.
    void start_daemon_for_many() {
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(HANG_GUARD)));
    }
};

TEST_F(KilledDaemons, WhileThousandsOfHandedRoutesGoInLeaveNothingBehindTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0", many_routes()));
    // The control: the routes are there once connected.
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_many());
    const std::string before = snapshot();
    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194)))), "ok") << log_tail();
    EXPECT_EQ(around_routes(routes()), 3000) << "connected without the pushed routes\n" << log_tail();
    // And a kill after the up.
    ASSERT_NO_FATAL_FAILURE(kill_and_restart());
    expect_as_before(before, "a new start after the daemon was killed while connected");

    // Killed when the hand-over has been read, and once a tenth, half and all
    // of the routes are in.
    for (const int in_before_the_kill : {0, 300, 1500, 3000}) {
        const auto log = e2e::read_text(log_path());
        std::string answer;
        // Joined however the round ends: the kill ends the connect.
        std::jthread connect([&] { answer = connect_as(NOBODY, openvpn(profile(remote(1194))), HANG_GUARD); });
        const bool read = eventually(
            [&] {
                return e2e::read_text(log_path()).find("VPN(ovpn): openvpn handed over", log.size()) !=
                       std::string::npos;
            },
            20ms);
        int in_place = 0;
        (void)eventually([&] { return (in_place = around_routes(routes())) >= in_before_the_kill; }, 1ms);
        ASSERT_NO_FATAL_FAILURE(kill_and_restart());
        connect.join();
        ASSERT_TRUE(read) << "the hand-over was never read\n" << log_tail();
        expect_as_before(before, "a new start after the daemon was killed once the hand-over was read and " +
                                     std::to_string(in_before_the_kill) + " routes were in (" +
                                     std::to_string(in_place) + " of 3000 in place then; the connect said \"" +
                                     answer + "\")");
    }
}

// ---- a restart of openvpn ----

TEST_F(HostileServers, OpenVpnsRestartKeepsTheDeviceAndTheRoutesOnIt) {
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0", {"redirect-gateway def1"}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();
    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194)))), "ok") << log_tail();
    const std::string up = routes();
    // All of IPv4 in two halves beside the machine's default route, which stays.
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
        EXPECT_EQ(routes_to(up, half), std::vector<std::string>{std::string(half) + " dev qirv-ovpn0 proto 75 scope link"})
            << up;
    EXPECT_EQ(routes_to(up, "default"), routes_to(before.substr(0, before.find("$ ip -6")), "default")) << up;

    // openvpn's own restart (ping-restart's signal).
    const auto completed = [&] {
        const auto text = e2e::read_text(log_path());
        int n = 0;
        for (auto at = text.find("VPN(ovpn): Initialization Sequence Completed"); at != std::string::npos;
             at = text.find("VPN(ovpn): Initialization Sequence Completed", at + 1))
            ++n;
        return n;
    };
    ASSERT_EQ(completed(), 1);
    const pid_t pid = program_pid("qirvvpn-openvpn.pid");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] { return completed() == 2; }, 20ms)) << "openvpn did not come up again\n" << log_tail();
    EXPECT_EQ(routes(), up) << "the restart changed the routes";
    EXPECT_TRUE(eventually([&] { return ping(THROUGH_TUNNEL); }, 20ms)) << "the tunnel carries nothing\n" << log_tail();
    EXPECT_EQ(vpn::json_name(status().state), "connected");
    disconnect();
    expect_as_before(before, "the disconnect after openvpn's restart");
}

}  // namespace
}  // namespace qirv::daemon
