// The server goes away without a goodbye (ocserv's processes SIGKILLed):
// openconnect tries to get its session back for the reconnect-timeout the
// daemon gave it (the connect time-out). Meanwhile the status says
// connecting, never connected while nothing passes, and nothing meant for
// the tunnel leaves on the plain link. A session that comes back is
// connected again with its routes, DNS and lockdown as before; one that
// does not within the bound ends as "connection lost", the kill switch's
// lockdown kept, everything else undone.
//
// A session comes back only from a server that still knows it: ocserv keeps
// its sessions in memory, so a restarted ocserv refuses openconnect's cookie
// and the connection is lost all the same. The server that comes back here
// lost the process of the session (SIGKILLed) and refused every new
// connection until the test let them in again.
//
// Once the server is back the test sends openconnect SIGUSR2, which makes
// it try at once: it would otherwise sleep 10 s, then 20 s, between its
// tries, and the test waits for the event, not for openconnect's pace.

#include "case_names.h"
#include "hostile_servers.h"

#include <iostream>

namespace qirv::daemon {
namespace {

using namespace hostile;

constexpr int OCSERV_PORT = 4443;
constexpr const char* OCSERV_NETWORK = "10.10.0.0";
constexpr const char* OCSERV_EXTRA = "dns = 10.10.0.1\n";
constexpr const char* PIDFILE = "qirvvpn-openconnect.pid";
constexpr const char* CONNECTED = "connected";
constexpr const char* CONNECTING = "connecting";
constexpr const char* LOST = "error: connection lost";

// What happens to the server.
enum class Server {
    Away,       // the session's process killed, new connections refused, then let in again
    Gone,       // every process killed, kept down
    Restarted,  // every process killed, ocserv started again
};

struct ReconnectCase {
    const char* name;
    Server server;
    bool kill_switch;
    // The daemon's connect time-out: openconnect's reconnect-timeout.
    std::chrono::seconds connect_timeout;
    // What openconnect says of its end in the daemon's log (null: it goes
    // on, connected again).
    const char* gave_up;
};

void PrintTo(const ReconnectCase& c, std::ostream* os) { *os << c.name; }

std::string state_text(const vpn::VpnStatus& s) {
    return std::string(vpn::json_name(s.state)) + (s.error ? ": " + *s.error : std::string());
}

std::string joined(const std::vector<std::string>& states) {
    std::string out;
    for (const auto& s : states) out += (out.empty() ? "" : " -> ") + s;
    return out;
}

class OpenConnectReconnects : public CountsThroughTunnel, public ::testing::WithParamInterface<ReconnectCase> {
protected:

    // The processes in the server's namespace whose name begins with `name`
    // ("ocserv": every one of ocserv's; "ocserv-worker": the sessions').
    std::vector<pid_t> ocserv_processes(const std::string& name) {
        std::vector<pid_t> out;
        for (pid_t pid : processes_in(server_))
            if (e2e::read_text(fs::path("/proc") / std::to_string(pid) / "comm").rfind(name, 0) == 0)
                out.push_back(pid);
        return out;
    }

    // SIGKILL to each such process until none is left: no goodbye to anyone.
    void kill_ocserv(const std::string& name) {
        ASSERT_FALSE(ocserv_processes(name).empty()) << "no " << name << " process to kill";
        const bool gone = eventually(
            [&] {
                const auto left = ocserv_processes(name);
                for (pid_t pid : left) ::kill(pid, SIGKILL);
                return left.empty();
            },
            20ms);
        ASSERT_TRUE(gone) << name << " processes survived SIGKILL";
    }

    // New connections to ocserv reset (the server away) or let in again.
    void refuse_connections(bool refuse) {
        write_text(dir_ / "refuse.nft", refuse ? "table inet qirv_refuse {\n chain input {\n"
                                                 "  type filter hook input priority -20; policy accept;\n"
                                                 "  tcp dport " + std::to_string(OCSERV_PORT) +
                                                     " reject with tcp reset\n }\n}\n"
                                               : "delete table inet qirv_refuse\n");
        ASSERT_EQ(nn::run(server_.exec({"nft", "-f", (dir_ / "refuse.nft").string()})), 0);
    }

    void server_goes_away() {
        if (GetParam().server == Server::Away) {
            ASSERT_NO_FATAL_FAILURE(refuse_connections(true));
            ASSERT_NO_FATAL_FAILURE(kill_ocserv("ocserv-worker"));
        } else {
            ASSERT_NO_FATAL_FAILURE(kill_ocserv("ocserv"));
        }
    }

    // The server comes back; openconnect is told to try at once.
    void server_comes_back(pid_t openconnect) {
        if (GetParam().server == Server::Away) {
            ASSERT_NO_FATAL_FAILURE(refuse_connections(false));
        } else {
            // A fresh log: the new ocserv is waited for by its own lines.
            const auto log = dir_ / ("ocserv-" + std::to_string(OCSERV_PORT) + ".log");
            fs::rename(log, fs::path(log) += ".killed");
            ASSERT_NO_FATAL_FAILURE(start_ocserv(OCSERV_PORT, OCSERV_NETWORK, OCSERV_EXTRA));
        }
        ASSERT_EQ(::kill(openconnect, SIGUSR2), 0);
    }

    // Polls the status until `done` says the wait is over, each state that
    // differs from the last into `seen_`; each round sends datagrams meant
    // for the tunnel first, and checks once, while connecting, that nothing
    // gets around a kill switch's lockdown.
    bool watch(const std::function<bool(const std::string&)>& done) {
        return eventually(
            [&] {
                send_datagrams(THROUGH_TUNNEL);
                const auto now = state_text(status());
                if (now != seen_.back()) seen_.push_back(now);
                if (now == CONNECTING && !checked_around_) {
                    checked_around_ = true;
                    connecting_since_ = std::chrono::steady_clock::now();
                    if (GetParam().kill_switch) expect_nothing_around("while openconnect reconnects");
                }
                return done(now);
            },
            20ms);
    }

    std::vector<std::string> seen_;
    bool checked_around_ = false;
    std::chrono::steady_clock::time_point connecting_since_;
};

TEST_P(OpenConnectReconnects, ConnectingUntilTheSessionIsBackOrLostWithinTheBound) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_ocserv(OCSERV_PORT, OCSERV_NETWORK, OCSERV_EXTRA));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(c.connect_timeout)));
    if (c.kill_switch) {
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    }
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, openconnect(OCSERV_PORT)), "ok") << log_tail();
    // The control: the tunnel carries what goes to THROUGH_TUNNEL.
    ASSERT_EQ(datagrams_through(), 5) << log_tail();
    const int plain = on_the_plain_link();
    ASSERT_GE(plain, 0);
    const std::string connected = snapshot();
    const pid_t openconnect = program_pid(PIDFILE);
    ASSERT_GT(openconnect, 0);
    seen_.push_back(state_text(status()));
    ASSERT_EQ(seen_.back(), CONNECTED);

    const auto from = log_size();
    ASSERT_NO_FATAL_FAILURE(server_goes_away());
    // Connecting, and openconnect has tried the server while it is away.
    const bool tried = watch([&](const std::string&) {
        return checked_around_ && log_since(from).find("VPN(occ): Failed to reconnect to host ") != std::string::npos;
    });
    ASSERT_TRUE(tried) << "states seen: " << joined(seen_) << "\n" << log_tail();
    if (c.server != Server::Gone) {
        ASSERT_NO_FATAL_FAILURE(server_comes_back(openconnect));
    }
    const bool ended = watch([&](const std::string& now) { return now == (c.gave_up ? LOST : CONNECTED); });
    const auto took = std::chrono::steady_clock::now() - connecting_since_;
    std::cout << "[          ] states seen: " << joined(seen_) << " (" << seconds(took) << " connecting)\n";
    ASSERT_TRUE(ended) << "states seen: " << joined(seen_) << "\n" << log_tail();
    EXPECT_EQ(seen_, (std::vector<std::string>{CONNECTED, CONNECTING, c.gave_up ? LOST : CONNECTED}));
    EXPECT_EQ(on_the_plain_link(), plain) << "traffic for the tunnel went out on the plain link while openconnect "
                                             "reconnected";

    if (!c.gave_up) {
        // The session is back on the device it had: its routes, DNS and
        // the lockdown are as they were, and the tunnel carries again.
        EXPECT_EQ(snapshot(), connected) << changes(connected, snapshot());
        EXPECT_EQ(datagrams_through(), 5) << "the tunnel carries nothing after the reconnect\n" << log_tail();
        if (c.kill_switch) {
            expect_admits_only_the_tunnel("qirv-occ", true);
            expect_nothing_around("after the reconnect");
        }
        disconnect();
        expect_as_before(before, "the disconnect after the reconnect");
        return;
    }

    // openconnect gave up by itself within the bound the daemon gave it;
    // the supervisor did not have to end it.
    const auto since = log_since(from);
    EXPECT_NE(since.find(std::string("VPN(occ): ") + c.gave_up), std::string::npos) << since;
    EXPECT_EQ(since.find("did not set its tunnel up again in time"), std::string::npos) << since;
    expect_after_a_loss(c.kill_switch, "after the connection was lost");
    disconnect();
    expect_as_before(before, "the disconnect after the connection was lost");
}

// The connect time-outs are what is tested: openconnect's reconnect bound follows them.
const ReconnectCase RECONNECT_CASES[] = {
    {"back_within_the_bound", Server::Away, false, 60s, nullptr},
    {"back_within_the_bound_with_the_kill_switch", Server::Away, true, 60s, nullptr},
    {"killed_for_good", Server::Gone, false, 10s, "CSTP reconnect failed; exiting"},
    {"killed_for_good_with_the_kill_switch", Server::Gone, true, 10s, "CSTP reconnect failed; exiting"},
    {"restarted_without_the_session", Server::Restarted, true, 60s, "Cookie was rejected by server; exiting."},
};

INSTANTIATE_TEST_SUITE_P(Servers, OpenConnectReconnects, ::testing::ValuesIn(RECONNECT_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon
