// qirvvpnd killed while it is up with the kill switch on, and its successor
// killed again while it replays what the first left; and qirvvpnd killed
// while ip adds thousands of routes for it. The start after that leaves the
// client's namespace as before the connect, shows the lockdown it keeps in
// force as the kill switch on, and leaves no route of a server's behind,
// with our mark or without it.

#include "case_names.h"
#include "hostile_servers.h"
#include "platform/fd_linux.h"

#include <sys/syscall.h>

#include <iostream>

namespace qirv::daemon {
namespace {

using namespace hostile;

// What the daemon logs as its start begins to put back what a run left,
// as it puts back each change, and once it has put everything back.
constexpr const char* REPLAY_BEGINS = "VPN: the last run ended without putting the system back";
constexpr const char* REPLAYING = "VPN: putting back ";
constexpr const char* PUT_BACK = "VPN: the system is as the last run should have left it";

// `count` host routes pushed around the tunnel, in 198.18.0.0/15.
std::vector<std::string> pushed_around(int count) {
    std::vector<std::string> pushed;
    for (int i = 0; i < count; ++i)
        pushed.push_back("route 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                         " 255.255.255.255 net_gateway");
    return pushed;
}

// A child of `parent` that runs ip with at least `input` bytes on its
// standard input, or 0.
pid_t ip_child_of(pid_t parent, std::uintmax_t input) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto stat = e2e::read_text(it->path() / "stat");
        // "<pid> (<name>) <state> <parent> ..."
        const auto open = stat.find('('), close = stat.rfind(") ");
        if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != "ip")
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        std::error_code size_ec;
        if (rest >> state >> ppid && ppid == parent && fs::file_size(it->path() / "fd" / "0", size_ec) >= input && !size_ec)
            return std::atoi(it->path().filename().c_str());
    }
    return 0;
}

class CrashedDaemons : public HostileServers {
protected:
    // A daemon that gives a connect up to HANG_GUARD: the servers push
    // hundreds or thousands of routes.
    void start_patient_daemon() {
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(HANG_GUARD)));
    }

    void kill_daemon() {
        ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
        nn::wait_exit(daemon_);
        daemon_ = -1;
    }

    // Waits, looking every millisecond, until the log has the `nth` line with
    // `text` after `since`, or the replay has ended before it.
    bool logged(std::size_t since, const std::string& text, int nth = 1) const {
        return eventually(
            [&] {
                const auto log = log_since(since);
                int seen = 0;
                for (auto at = log.find(text); at != std::string::npos && seen < nth; at = log.find(text, at + 1))
                    ++seen;
                return seen == nth || log.find(PUT_BACK) != std::string::npos;
            },
            1ms);
    }

    // The IPv4 routes of every table (routes()) whose line begins with `prefix`.
    int routes_to(const std::string& prefix, bool marked) {
        int n = 0;
        for (const auto& line : lines_of(routes()))
            n += line.rfind(prefix, 0) == 0 && (line.find(" proto 75") != std::string::npos) == marked;
        return n;
    }

    // nft's error when there is none names the table too.
    bool lockdown_in_force() {
        return lockdown().rfind("table inet " + std::string(KILL_SWITCH_TABLE) + " {", 0) == 0;
    }

    // A new daemon that must put back what the killed one left: it serves,
    // holds the lockdown left in force as its own (the kill switch shows on
    // while the table is there, and turning it off lifts it), and leaves the
    // namespace as `before`.
    void expect_put_back(const std::string& before, const std::string& when) {
        ASSERT_NO_FATAL_FAILURE(start_patient_daemon());
        const auto s = status();
        EXPECT_EQ(vpn::json_name(s.state), "disconnected") << when;
        EXPECT_TRUE(lockdown_in_force()) << "the lockdown left in force is gone " << when << "\n" << log_tail();
        EXPECT_TRUE(s.kill_switch) << "our table is in force, but the kill switch shows off " << when << "\n"
                                   << lockdown() << log_tail();
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(false)));
        EXPECT_FALSE(lockdown_in_force()) << "turning the kill switch off left the lockdown " << when;
        expect_as_before(before, when);
    }
};

// ---- killed while up, then killed again during the replay ----

struct LeftBehind {
    const char* name;
    bool openvpn;
    const char* around;  // what the routes around the tunnel begin with
    int routes;          // how many of them
    const char* name_server;
};

void PrintTo(const LeftBehind& c, std::ostream* os) { *os << c.name; }

// Where in its replay the restarted daemon is killed: once its log has the
// `nth` line with `text`.
struct Moment {
    const char* name;
    const char* text;
    int nth;
};
const Moment MOMENTS[] = {
    {"as its replay began", REPLAY_BEGINS, 1},
    {"as it put back the first change", REPLAYING, 1},
    {"as it put back the second change", REPLAYING, 2},
    {"once it had put everything back", PUT_BACK, 1},
};

class KilledDuringTheReplay : public CrashedDaemons, public ::testing::WithParamInterface<LeftBehind> {};

TEST_P(KilledDuringTheReplay, TheNextStartPutsEverythingBackAndShowsTheLockdownItKeeps) {
    const auto& c = GetParam();
    vpn::VpnConfig config;
    if (c.openvpn) {
        auto pushed = pushed_around(c.routes);
        pushed.push_back(std::string("dhcp-option DNS ") + c.name_server);
        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0", pushed));
        config = openvpn(profile(remote(1194)));
    } else {
        std::string lines;
        for (int i = 0; i < c.routes; ++i) lines += "no-route = 203.0.113." + std::to_string(i + 1) + "/255.255.255.255\n";
        ASSERT_NO_FATAL_FAILURE(start_ocserv(4443, "10.10.0.0", lines + "dns = " + c.name_server + "\n"));
        config = openconnect(4443);
    }
    ASSERT_NO_FATAL_FAILURE(start_patient_daemon());
    const std::string before = snapshot();

    int cut_short = 0;
    for (const Moment& moment : MOMENTS) {
        const std::string round = moment.name;
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
        ASSERT_EQ(connect_as(NOBODY, config), "ok") << log_tail();
        // The control: what the killed daemons leave is there.
        EXPECT_EQ(routes_to(c.around, true), c.routes) << routes();
        EXPECT_NE(e2e::read_text(resolv_).find(std::string("nameserver ") + c.name_server), std::string::npos);
        EXPECT_TRUE(lockdown_in_force());
        ASSERT_NO_FATAL_FAILURE(kill_daemon());

        const auto since = log_size();
        launch_daemon();
        ASSERT_GT(daemon_, 0);
        const bool reached = logged(since, moment.text, moment.nth);
        ASSERT_NO_FATAL_FAILURE(kill_daemon());
        const auto second = log_since(since);
        ASSERT_TRUE(reached && second.find(REPLAY_BEGINS) != std::string::npos) << log_tail();
        const bool began = second.find(REPLAYING) != std::string::npos;
        const bool ended = second.find(PUT_BACK) != std::string::npos;
        cut_short += began && !ended;
        std::cout << "[          ] killed " << round << ": "
                  << (ended ? "after its replay" : began ? "during its replay" : "before its replay") << "; "
                  << routes_to(c.around, true) << " of " << c.routes << " routes around the tunnel left\n";

        ASSERT_NO_FATAL_FAILURE(expect_put_back(before, "a third start, the second killed " + round));
    }
    // The case proves something only when a kill cut a replay short.
    EXPECT_GT(cut_short, 0) << "no kill came during a replay";
}

const LeftBehind LEFT_BEHIND[] = {
    {"openvpn_with_300_pushed_routes", true, "198.18.", 300, "10.8.0.1"},
    {"openconnect_with_40_no_route_lines", false, "203.0.113.", 40, "10.10.0.1"},
};

INSTANTIATE_TEST_SUITE_P(Servers, KilledDuringTheReplay, ::testing::ValuesIn(LEFT_BEHIND), test_names::by_name);

// ---- killed while ip adds a batch of routes ----

TEST_F(CrashedDaemons, KilledWhileIpAddsFiveThousandRoutesLeavesNoneBehind) {
    constexpr int ROUTES = 5000;
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0", pushed_around(ROUTES)));
    ASSERT_NO_FATAL_FAILURE(start_patient_daemon());
    const std::string before = snapshot();

    // Each round takes openvpn some 20 s to hand the routes over: two, the
    // daemon killed as ip starts and once a tenth of the routes are in.
    int mid_batch = 0;
    for (const int in_before_the_kill : {0, ROUTES / 10}) {
        std::string answer;
        // Joined however the round ends: the kill ends the connect.
        std::jthread connect([&] { answer = connect_as(NOBODY, openvpn(profile(remote(1194))), HANG_GUARD); });
        // The batch of the routes around the tunnel (some 55 bytes a line),
        // looked for every millisecond.
        pid_t ip = 0;
        (void)eventually([&] { return (ip = ip_child_of(daemon_, ROUTES * 50)) != 0; }, 1ms);
        // Tells when ip has ended.
        const platform::Fd ip_ended(ip > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, ip, 0)) : -1);
        // What ip reads, as it is while ip runs: every line is there and
        // whole before ip has read it, so a kill cannot cut one short. (A
        // stream has no size: the old way never gets this far.)
        const auto input = ip ? e2e::read_text("/proc/" + std::to_string(ip) + "/fd/0") : std::string();
        if (in_before_the_kill > 0)
            (void)eventually(
                [&] { return routes_to("198.18.", true) + routes_to("198.18.", false) >= in_before_the_kill; }, 1ms);
        ASSERT_NO_FATAL_FAILURE(kill_daemon());
        const int in_place = routes_to("198.18.", true) + routes_to("198.18.", false);
        connect.join();
        ASSERT_GT(ip, 0) << "ip never got the routes whole\n" << log_tail();
        const auto read = lines_of(input);
        EXPECT_EQ(read.size(), static_cast<std::size_t>(ROUTES));
        EXPECT_TRUE(!input.empty() && input.back() == '\n');
        for (const auto& line : read)
            if (line.size() < 9 || line.compare(line.size() - 9, 9, " proto 75") != 0) {
                ADD_FAILURE() << "ip reads a line without our mark: " << line;
                break;
            }

        // Nothing goes on adding routes once the daemon is gone: counted
        // again once ip has ended (its pid gone when it could not be opened).
        pollfd ended{ip_ended.get(), POLLIN, 0};
        const bool ip_gone =
            ip_ended.get() < 0 || ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(HANG_GUARD).count())) == 1;
        EXPECT_TRUE(ip_gone) << "ip still runs after the daemon was killed";
        EXPECT_EQ(routes_to("198.18.", true) + routes_to("198.18.", false), in_place)
            << "routes still went in after the daemon was killed";
        const int unmarked = routes_to("198.18.", false);
        std::cout << "[          ] killed once " << in_before_the_kill << " routes were in: " << in_place << " of "
                  << ROUTES << " routes in, " << unmarked << " without our mark\n";
        mid_batch += in_place < ROUTES;

        ASSERT_NO_FATAL_FAILURE(start_patient_daemon());
        EXPECT_EQ(routes_to("198.18.", false), 0) << "a route without our mark outlived the next start";
        expect_as_before(before, "a new start after the daemon was killed once " + std::to_string(in_before_the_kill) +
                                     " of a batch of " + std::to_string(ROUTES) + " routes were in (the connect said \"" +
                                     answer + "\")");
    }
    // The control: a kill came while the batch was going in.
    EXPECT_GT(mid_batch, 0) << "every kill came after ip had added every route";
}

}  // namespace
}  // namespace qirv::daemon
