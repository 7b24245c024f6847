// What the kill switch's exemption of the daemon's own name lookups lets
// out of a locked-down machine. Under a lockdown kept after a lost tunnel
// another account floods the daemon with connects whose names are text of
// its own: the queries that reach the machine's name server stay within
// the pace of lookups (vpn/in_process/engine/lookup_pace.h), and another
// account's connect by name is answered meanwhile. And openvpn, which
// keeps CAP_NET_ADMIN, sets no mark its server pushes on its socket.

#include "daemon_in_namespaces.h"
#include "vpn/in_process/engine/lookup_pace.h"

#include <fmt/format.h>

#include <iostream>

namespace qirv::daemon::hostile {
namespace {

constexpr const char* HOST = "vpn.test";
constexpr int OPENVPN_PORT = 1194;
constexpr int FLOOD_CONNECTS = 100;
constexpr int FLOOD_REMOTES = 32;
constexpr const char* ALREADY = "Already connected";

// Remote `r` of flooding connect `c`: 180 characters of the account's own
// choosing, in labels of at most 63.
std::string flood_name(int c, int r) {
    std::string first = "c" + std::to_string(c) + "r" + std::to_string(r);
    first.resize(56, 'x');
    return first + "." + std::string(56, 'y') + "." + std::string(55, 'z') + ".flood.test";
}

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

class LockdownLookups : public DaemonInNamespaces {
protected:
    // The machine's name server, answering HOST with SERVER, and an openvpn
    // server whose sessions the test may end.
    void start_servers() {
        qirv::testing::DnsTable table;
        table[HOST] = {{SERVER}, {}};
        names_ = machine_name_server(table);
        ASSERT_TRUE(names_);
        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(OPENVPN_PORT, "10.8.0.0", {},
                                                     "management " + management_socket().string() + " unix\n"));
    }

    vpn::VpnConfig flood_connect(int c) const {
        std::string remotes;
        for (int r = 0; r < FLOOD_REMOTES; ++r) remotes += "remote " + flood_name(c, r) + " 1194\n";
        return openvpn(profile(remotes));
    }

    // `uid`'s connect, asked again while another holds the engine: its
    // answer, and how many times it was asked.
    std::pair<std::string, int> connect_when_idle(unsigned uid, const vpn::VpnConfig& config) {
        std::string answer;
        int tries = 0;
        const bool answered = eventually(
            [&] {
                answer = connect_as(uid, config);
                ++tries;
                return answer != ALREADY;
            },
            std::chrono::milliseconds(0));
        EXPECT_TRUE(answered) << "never met the engine idle";
        return {answer, tries};
    }

    std::unique_ptr<qirv::testing::DnsStandIn> names_;
};

// What the flooding account got.
struct Flood {
    std::chrono::steady_clock::time_point start, end;
    int paced = 0;       // every name refused: LOOKUPS_PACED
    int unresolved = 0;  // "could not resolve ..."
    int held_off = 0;    // "Already connected" while another connect held the engine
    std::vector<std::string> other;
    std::atomic<int> answered{0};
};

TEST_F(LockdownLookups, AnotherAccountsFloodOfNamesIsPacedAndAConnectByNameGoesThrough) {
    ASSERT_NO_FATAL_FAILURE(start_servers());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    const std::string before = snapshot();
    // The connect by name the flood meets later, timed here with no flood
    // and no lockdown yet; its tunnel is lost, its lockdown kept.
    const auto by_name = openvpn(profile("remote " + std::string(HOST) + " 1194\n"));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(connect_as(NOBODY, by_name), "ok") << log_tail();
    const auto alone = std::chrono::steady_clock::now() - asked;
    ASSERT_NO_FATAL_FAILURE(lose_openvpn_session());
    ASSERT_EQ(flood_name(99, 31).size(), 180u);

    // Connects one after another, each of 32 names of the account's own.
    const int before_flood = names_->all_queries();
    const std::size_t log_before_flood = log_size();
    Flood flood;
    // However the test ends, the flood ends before it: leaving the test asks
    // the thread to stop and joins it.
    std::jthread flooding([&](std::stop_token stop) {
        flood.start = std::chrono::steady_clock::now();
        for (int c = 0; c < FLOOD_CONNECTS && !stop.stop_requested(); ++c) {
            // As fast as it can, asked again at once while another connect
            // holds the engine.
            std::string answer;
            while ((answer = connect_as(OTHER_ACCOUNT, flood_connect(c))) == ALREADY && !stop.stop_requested())
                ++flood.held_off;
            if (answer == vpn::LOOKUPS_PACED)
                ++flood.paced;
            else if (answer.starts_with("could not resolve "))
                ++flood.unresolved;
            else
                flood.other.push_back(answer);
            ++flood.answered;
        }
        flood.end = std::chrono::steady_clock::now();
    });

    // Midway another account's connect by name, asked again while one of
    // the flood's holds the engine; timed from its first request.
    ASSERT_TRUE(eventually([&] { return flood.answered >= FLOOD_CONNECTS / 2; }));
    const int host_queries = names_->queries(HOST);
    asked = std::chrono::steady_clock::now();
    std::pair<std::string, int> victim;
    std::jthread connecting([&] { victim = connect_when_idle(NOBODY, by_name); });
    EXPECT_TRUE(eventually([&] { return names_->queries(HOST) > host_queries; }, std::chrono::milliseconds(1)));
    const auto looked_up = std::chrono::steady_clock::now() - asked;
    connecting.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    const auto& [answer, tries] = victim;
    EXPECT_EQ(answer, "ok") << log_tail();
    std::cout << "[ lockdown lookups ] another account's openvpn connect by name under the flood: its name at the "
              << "name server " << seconds_of(looked_up) << " s after its first request, " << answer << " after "
              << seconds_of(took) << " s (asked " << tries << " time(s)); the same with no flood and no lockdown: "
              << seconds_of(alone) << " s\n";
    // Its tunnel is lost as the first was: the lockdown stays, the flood
    // goes on.
    if (answer == "ok") {
        ASSERT_NO_FATAL_FAILURE(lose_openvpn_session());
    }
    flooding.join();

    EXPECT_EQ(flood.paced + flood.unresolved, FLOOD_CONNECTS) << ::testing::PrintToString(flood.other);
    // What the flood wrote into the daemon's log: what it causes is told
    // about once a second per account and kind, the lost tunnel of the
    // other account's connect beside it.
    const auto warnings = lines_of(log_since(log_before_flood));
    const auto warned = std::count_if(warnings.begin(), warnings.end(),
                                      [](const std::string& l) { return l.find(" WARN ") != std::string::npos; });
    EXPECT_TRUE(status().kill_switch);
    // Every connect has ended, and its lookups with it: each query of the
    // flood has arrived.
    int names_asked = 0, queries = 0;
    for (int c = 0; c < FLOOD_CONNECTS; ++c)
        for (int r = 0; r < FLOOD_REMOTES; ++r) {
            const int q = names_->queries(flood_name(c, r));
            names_asked += q > 0;
            queries += q;
        }
    const double t = seconds_of(flood.end - flood.start);
    const auto& own = vpn::in_process::ACCOUNT_LOOKUP_RATE;
    const auto& all = vpn::in_process::TOTAL_LOOKUP_RATE;
    const double account_bound = static_cast<double>(own.burst) + static_cast<double>(own.per_second) * t;
    const double total_bound = static_cast<double>(all.burst) + static_cast<double>(all.per_second) * t;
    std::cout << "[ lockdown lookups ] flood of " << FLOOD_CONNECTS << " connects of " << FLOOD_REMOTES
              << " names in " << t << " s (" << flood.paced << " refused whole, " << flood.unresolved
              << " with names asked, " << flood.held_off << " requests answered \"" << ALREADY << "\"): "
              << names_asked << " of its names and " << queries << " queries reached the name server, "
              << queries / t << " queries/s, " << names_asked * 180 / t << " bytes/s of its text; bound "
              << account_bound << " names (the account's), " << total_bound << " (all accounts'); "
              << warnings.size() << " lines in the daemon's log, " << warned << " of them warnings\n";
    // Two kinds of line (refused names, connects that found no address),
    // each at most once a second and once more; the lost tunnel's few.
    EXPECT_LE(warned, 2 * (static_cast<long>(t) + 2) + 10) << log_since(log_before_flood);
    EXPECT_GE(names_asked, static_cast<int>(own.burst)) << "the flood's names never reached the name server";
    EXPECT_LE(names_asked, account_bound);
    EXPECT_LE(queries, 2 * account_bound);
    EXPECT_LE(names_->all_queries() - before_flood, 2 * total_bound);
    EXPECT_GT(names_->queries(HOST), 0);

    disconnect();
    expect_as_before(before, "the disconnect");
}

TEST_F(LockdownLookups, OpenVpnSetsNoMarkItsServerPushesOnItsSocket) {
    const std::string mark = std::to_string(vpn::LOOKUP_SOCKET_MARK);
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(OPENVPN_PORT, "10.8.0.0", {"mark " + mark}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(OPENVPN_PORT)))), "ok") << log_tail();
    // The push reached openvpn, which refused the option itself.
    const std::string log = e2e::read_text(log_path());
    EXPECT_NE(log.find("option 'mark' cannot be used in this context"), std::string::npos) << log_tail();
    // ss shows a socket's mark: a marked socket of the test's, beside openvpn's.
    const int marked = nn::bound_udp_socket(client_, OWN_ADDRESS, 5300);
    ASSERT_GE(marked, 0);
    const std::uint32_t value = vpn::LOOKUP_SOCKET_MARK;
    ASSERT_EQ(::setsockopt(marked, SOL_SOCKET, SO_MARK, &value, sizeof value), 0);
    const auto sockets = lines_of(output_of(client_.exec({"ss", "-uanpe"})));
    ::close(marked);
    auto line_of = [&](const std::string& part) {
        for (const auto& line : sockets)
            if (line.find(part) != std::string::npos) return line;
        return std::string();
    };
    EXPECT_NE(line_of(std::string(OWN_ADDRESS) + ":5300").find(fmt::format("fwmark:{:#x}", value)), std::string::npos)
        << "ss shows no mark: the check proves nothing\n" << ::testing::PrintToString(sockets);
    const auto openvpn_socket = line_of("\"openvpn\"");
    ASSERT_NE(openvpn_socket, "") << ::testing::PrintToString(sockets);
    EXPECT_EQ(openvpn_socket.find("fwmark:"), std::string::npos) << openvpn_socket;
    EXPECT_TRUE(eventually([&] { return ping(THROUGH_TUNNEL); }, 20ms)) << "the tunnel carries nothing\n" << log_tail();

    disconnect();
    expect_as_before(before, "the disconnect");
}

}  // namespace
}  // namespace qirv::daemon::hostile
