// openconnect hands its network over and qirvvpnd sets it up: what an
// ocserv's split lists say never takes away a route of the machine's, not
// even the kernel's own route of its LAN, and a daemon killed while it sets
// hundreds of routes up, or once they are up, leaves nothing behind once a
// new one has started (its start-up ends the orphaned openconnect and
// replays the crash record).

#include "case_names.h"
#include "hostile_servers.h"

#include <future>
#include <iostream>

namespace qirv::daemon {
namespace {

using namespace hostile;

// The machine's own route, through a host of its LAN.
constexpr const char* MACHINE_NETWORK = "192.0.2.0/24";
constexpr const char* OWN_LAN = "10.77.0.0/24";

// The lines of `routes` for `destination`, in every table.
std::vector<std::string> routes_to(const std::string& routes, const std::string& destination) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(routes))
        if (line.rfind(destination + " ", 0) == 0) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  " + l + "\n";
    return out;
}

struct SplitCase {
    const char* name;
    const char* server_line;
    // The control, without the machine's route: what the server's line
    // makes of the network (null: the network is the LAN's, always routed).
    const char* without_the_machines_route;
    // What the daemon logs when the machine's route holds the destination.
    const char* left_out;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ServerSplit : public HostileServers, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(ServerSplit, LeavesTheMachinesRoutesAsTheyAre) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_ocserv(4443, "10.10.0.0", std::string(c.server_line) + "\n"));
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    if (c.without_the_machines_route) {
        const std::string before = snapshot();
        ASSERT_EQ(connect_as(NOBODY, openconnect(4443)), "ok") << log_tail();
        const auto now = routes();
        EXPECT_NE(now.find(c.without_the_machines_route), std::string::npos)
            << "without a route of the machine's, '" << c.server_line << "' should route " << MACHINE_NETWORK
            << " as '" << c.without_the_machines_route << "':\n" << now;
        disconnect();
        expect_as_before(before, "the control's disconnect");
    }

    ASSERT_EQ(client_.ip({"route", "add", MACHINE_NETWORK, "via", LAN_HOST}), 0);
    const std::string before = snapshot();
    const auto routes_before = routes();
    const auto machines = routes_to(routes_before, MACHINE_NETWORK);
    const auto lan = routes_to(routes_before, OWN_LAN);
    ASSERT_EQ(machines.size(), 1u) << routes_before;
    ASSERT_EQ(lan.size(), 1u) << routes_before;
    ASSERT_NE(lan.front().find("proto kernel"), std::string::npos) << lan.front();

    const auto since = log_size();
    ASSERT_EQ(connect_as(NOBODY, openconnect(4443)), "ok") << log_tail();
    const auto connected = routes();
    EXPECT_EQ(routes_to(connected, MACHINE_NETWORK), machines)
        << "while connected, the machine's route is not as it was:\n" << joined(machines) << "now:\n" << connected;
    EXPECT_EQ(routes_to(connected, OWN_LAN), lan)
        << "while connected, the kernel's route of the LAN is not as it was:\n" << joined(lan) << "now:\n" << connected;
    // The tunnel carries what the server routes beside it.
    EXPECT_NE(connected.find(std::string(THROUGH_TUNNEL) + " dev qirv-occ"), std::string::npos) << connected;
    EXPECT_NE(log_since(since).find(c.left_out), std::string::npos)
        << "the daemon never tried the server's route: the case proves nothing\n" << log_tail();
    disconnect();
    expect_as_before(before, "the disconnect");
}

const SplitCase SPLIT_CASES[] = {
    {"route_to_the_machines_network", "route = 192.0.2.0/255.255.255.0", "192.0.2.0/24 dev qirv-occ",
     "route(s) into the tunnel not added"},
    {"no_route_to_the_machines_network", "no-route = 192.0.2.0/255.255.255.0", "192.0.2.0/24 via 10.77.0.2 dev va",
     "route(s) around the tunnel not added"},
    {"route_to_the_clients_lan", "route = 10.77.0.0/255.255.255.0", nullptr, "route(s) into the tunnel not added"},
};

INSTANTIATE_TEST_SUITE_P(Servers, ServerSplit, ::testing::ValuesIn(SPLIT_CASES), test_names::by_name);

// 600 routes into the tunnel and 40 host routes around it.
std::string many_routes() {
    std::string lines;
    for (int i = 0; i < 600; ++i)
        lines += "route = 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/255.255.255.255\n";
    for (int i = 0; i < 40; ++i) lines += "no-route = 203.0.113." + std::to_string(i + 1) + "/255.255.255.255\n";
    return lines + "dns = 10.10.0.1\n";
}

enum class Kill { DuringTheSetUp, OnceUp };

void PrintTo(Kill k, std::ostream* os) { *os << (k == Kill::OnceUp ? "once up" : "during the set-up"); }

class DaemonKilled : public HostileServers, public ::testing::WithParamInterface<Kill> {
protected:
    void kill_daemon() {
        ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
        nn::wait_exit(daemon_);
        daemon_ = -1;
    }
    // Routes of ours (the daemon's protocol mark) in every table.
    int our_routes() {
        int n = 0;
        for (const auto& line : lines_of(routes())) n += line.find("proto 75") != std::string::npos;
        return n;
    }
};

TEST_P(DaemonKilled, ANewDaemonPutsEverythingBack) {
    ASSERT_NO_FATAL_FAILURE(start_ocserv(4443, "10.10.0.0", many_routes()));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(HANG_GUARD)));
    const std::string before = snapshot();

    if (GetParam() == Kill::OnceUp) {
        ASSERT_EQ(connect_as(NOBODY, openconnect(4443)), "ok") << log_tail();
        // The control: everything is in place when the daemon dies.
        const auto up = routes();
        int into = 0, around = 0;
        for (const auto& line : lines_of(up)) {
            into += line.rfind("198.18.", 0) == 0 && line.find(" dev qirv-occ") != std::string::npos;
            around += line.rfind("203.0.113.", 0) == 0 && line.find(" via 10.77.0.2 ") != std::string::npos;
        }
        EXPECT_EQ(into, 600) << up;
        EXPECT_EQ(around, 40) << up;
        EXPECT_NE(e2e::read_text(resolv_).find("nameserver 10.10.0.1"), std::string::npos) << e2e::read_text(resolv_);
        ASSERT_NO_FATAL_FAILURE(kill_daemon());
    } else {
        // Killed once the first of its routes are in: the daemon's view of
        // its namespace's main table, read without starting a program.
        const auto table = "/proc/" + std::to_string(daemon_) + "/net/route";
        const auto rows = [&] { return lines_of(e2e::read_text(table)).size(); };
        const auto rows_before = rows();
        auto answer = std::async(std::launch::async, [&] { return connect_as(NOBODY, openconnect(4443)); });
        const bool setting_up = eventually([&] { return rows() > rows_before + 1; }, 1ms);
        ASSERT_NO_FATAL_FAILURE(kill_daemon());
        ASSERT_TRUE(setting_up) << "the daemon never set the network up\n" << log_tail();
        (void)answer.get();
    }
    // The control: the killed daemon left routes of its own (and the
    // orphaned openconnect's device) for the next one to put back.
    const int left = our_routes();
    EXPECT_GT(left, 0) << "the killed daemon left no route: the case proves nothing";
    std::cout << "[          ] the killed daemon left " << left << " route(s) of ours\n";

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    expect_as_before(before, "a new daemon's start");
}

INSTANTIATE_TEST_SUITE_P(Ends, DaemonKilled, ::testing::Values(Kill::DuringTheSetUp, Kill::OnceUp),
                         [](const auto& info) {
                             return std::string(info.param == Kill::OnceUp ? "once_up" : "during_the_set_up");
                         });

}  // namespace
}  // namespace qirv::daemon
