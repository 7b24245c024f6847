// What another account's requests write into the root daemon's log, for
// every kind of request it can send at will, each as fast as it can ask:
// connects that fail at once, connects overtaken by a disconnect, tunnels
// brought up and down, kill-switch toggles, frames that are no request and
// every other request. Whatever the kind, a few requests are told in full,
// then about one a second, the others' lines at debug level and counted;
// after a burst of changes the state in force is told. The daemon's answers
// stay what they were.

#include "case_names.h"
#include "daemon_in_namespaces.h"
#include "daemon/handler.h"
#include "raw_client.h"
#include "vpn/parser.h"

#include <future>
#include <iostream>
#include <ostream>

namespace qirv::daemon::hostile {
namespace {

using qirv::testing::raw_connect;

constexpr int CLOSED_PORT = 4449;  // nothing listens there
constexpr int REQUESTS = 150;
constexpr const char* SILENT_NAME = "vpn.silent.test";

enum class Kind {
    RefusingGateway,      // connect: openconnect to a port that refuses
    RefusedProfile,       // connect: a profile the reader refuses
    OvertakenConnect,     // connect by a name nobody answers, then a disconnect
    WireGuardUpAndDown,   // connect of a WireGuard profile (up at once), then a disconnect
    KillSwitchToggles,    // set_kill_switch, on and off, with the account's tunnel up
    NoRequest,            // a frame that is no request
    EveryOtherRequest,    // status, ping, the split policy, the time-out, a disconnect of nothing
};

struct FloodCase {
    const char* name;
    Kind kind;
    int requests_per_round;  // each of the account's requests draws on its pace
    int lines_per_told;      // at most, for each request told in full, its count of the untold included
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

// A WireGuard profile whose peer never answers: the tunnel is up at once.
std::string silent_wireguard_peer() {
    return "[Interface]\n"
           "PrivateKey = QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=\n"
           "Address = 10.66.0.2/32\n"
           "[Peer]\n"
           "PublicKey = QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=\n"
           "Endpoint = " + std::string(SERVER) + ":51820\n"
           "AllowedIPs = 0.0.0.0/0\n";
}

// Another account's requests and what they answered.
class AccountFloods : public DaemonInNamespaces {
protected:
    std::string send_as_other(vpn::Request request) {
        return ask_as(OTHER_ACCOUNT, socket_, request, HANG_GUARD);
    }

    static std::string expect(const std::string& answer, const std::string& begins) {
        return answer.starts_with(begins) ? std::string() : "'" + answer + "' where '" + begins + "' was due; ";
    }

    // A connect by a name nobody answers, overtaken by a disconnect: "" when
    // both answered as they should.
    std::string overtaken_connect() {
        const int asked = names_.silent();
        auto connect = std::async(std::launch::async, [&] {
            return connect_as(OTHER_ACCOUNT, openvpn(profile("remote " + std::string(SILENT_NAME) + " 1194\n")));
        });
        // The connect is under way once its name reaches the name server.
        if (!eventually([&] { return names_.silent() > asked; }, std::chrono::milliseconds(1)))
            return "the connect's lookup never arrived";
        const auto disconnected = send_as_other(vpn::Request{vpn::request::Disconnect{}});
        return expect(disconnected, "ok") + expect(connect.get(), "connection superseded by a newer request");
    }

    // A frame that announces four bytes that are no request.
    std::string garbage_frame() {
        return as_account(OTHER_ACCOUNT, [&] {
            const int fd = raw_connect(socket_);
            if (fd < 0) return std::string("no connection");
            const std::string frame{'\0', '\0', '\0', '\4', 'n', 'o', 'p', 'e'};
            (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            // The daemon ends the connection: the read sees its end.
            char byte = 0;
            while (::recv(fd, &byte, 1, 0) > 0) {
            }
            ::close(fd);
            return std::string("closed");
        });
    }

    SilentNameServer names_;
};

class LogFloods : public AccountFloods, public ::testing::WithParamInterface<FloodCase> {
protected:

    // Round `i` of the flood: what its requests answered, "" when each
    // answered as it should.
    std::string round(int i) {
        switch (GetParam().kind) {
            case Kind::RefusingGateway:
                return expect(connect_as(OTHER_ACCOUNT, openconnect(CLOSED_PORT)),
                              "could not connect to 10.77.0.2:4449: connection refused");
            case Kind::RefusedProfile:
                return expect(connect_as(OTHER_ACCOUNT, openvpn(profile(remote(1194), "plugin /tmp/nowhere.so\n"))),
                              "profile line 1: 'plugin' is not allowed");
            case Kind::OvertakenConnect: return overtaken_connect();
            case Kind::WireGuardUpAndDown: {
                auto config = vpn::parse_wireguard_ini(silent_wireguard_peer());
                if (!config) return config.error().message;
                const auto connected = connect_as(OTHER_ACCOUNT, std::move(*config));
                return expect(connected, "ok") + expect(send_as_other(vpn::Request{vpn::request::Disconnect{}}), "ok");
            }
            case Kind::KillSwitchToggles:
                // The last toggle turns it on: the lockdown stays engaged.
                return expect(send_as_other(vpn::Request{vpn::request::SetKillSwitch{i % 2 == 1}}), "ok");
            case Kind::NoRequest: return expect(garbage_frame(), "closed");
            case Kind::EveryOtherRequest: {
                const vpn::Request requests[] = {
                    vpn::request::Status{},
                    vpn::request::Ping{},
                    vpn::request::GetSplitPolicy{},
                    vpn::request::SetSplitPolicy{vpn::SplitPolicy{}},
                    vpn::request::SetConnectTimeout{60},
                    vpn::request::Disconnect{},
                    vpn::request::SetKillSwitch{false},
                };
                std::string wrong;
                for (const auto& r : requests) {
                    const auto answer = send_as_other(r);
                    if (answer == "no answer" || answer == "no connection" || answer == "bad answer")
                        wrong += answer + "; ";
                }
                return wrong;
            }
        }
        return "unknown kind";
    }

    // What the kind needs before its flood: a name server that answers
    // nothing, or the account's own tunnel up.
    void set_up_kind() {
        const auto kind = GetParam().kind;
        if (kind == Kind::OvertakenConnect) {
            ASSERT_TRUE(names_.open(server_, SERVER));
        }
        if (kind == Kind::KillSwitchToggles) {
            ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
        }
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        if (kind == Kind::KillSwitchToggles) {
            ASSERT_EQ(send_as_other(vpn::Request{vpn::request::SetKillSwitch{true}}), "ok");
            ASSERT_EQ(connect_as(OTHER_ACCOUNT, openvpn(profile(remote(1194)))), "ok") << log_tail();
        }
    }
};

// The lines about the kill switch's lockdown in `log`, in order.
std::vector<std::string> lockdown_lines(const std::string& log) {
    std::vector<std::string> out;
    for (auto& line : lines_of(log))
        if (line.find("lockdown") != std::string::npos) out.push_back(line);
    return out;
}

TEST_P(LogFloods, AnAccountsRequestsOfEveryKindAreToldAboutOnceASecond) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(set_up_kind());
    const std::string before = c.kind == Kind::KillSwitchToggles ? std::string() : snapshot();
    const std::size_t from = log_size();

    const auto start = std::chrono::steady_clock::now();
    int as_expected = 0;
    std::string wrong;
    for (int i = 0; i < REQUESTS; ++i) {
        const auto answered = round(i);
        if (answered.empty())
            ++as_expected;
        else
            wrong = answered;
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(as_expected, REQUESTS) << wrong << "\n" << log_tail();

    if (c.kind == Kind::KillSwitchToggles) {
        // Within about a second of the burst's end the log's last word on
        // the lockdown is the state in force: engaged.
        const bool told = eventually([&] {
            const auto lines = lockdown_lines(log_since(from));
            return !lines.empty() && lines.back().find("lockdown engaged") != std::string::npos;
        });
        EXPECT_TRUE(told) << log_since(from);
        EXPECT_NE(log_since(from).find("in force now: connected, lockdown engaged"), std::string::npos)
            << "the state in force was never told after the untold toggles:\n" << log_since(from);
    }

    const auto lines = lines_of(log_since(from));
    // Told in full: a few at once, then one for each second begun; each
    // burst of untold changes is told once more with the state in force.
    const double told = static_cast<double>(REQUESTS_TOLD_AT_ONCE) + t + 1;
    const double bound = c.lines_per_told * told + (t + 2) + 2;
    std::cout << "[ log floods ] " << c.name << ": " << REQUESTS << " rounds of " << c.requests_per_round
              << " request(s) in " << t << " s wrote " << lines.size() << " lines into the daemon's log (bound "
              << bound << ")\n";
    EXPECT_LE(static_cast<double>(lines.size()), bound) << log_since(from);
    if (c.kind != Kind::EveryOtherRequest) {
        EXPECT_GT(lines.size(), 0u) << "nothing told at all";
    }

    if (c.kind != Kind::KillSwitchToggles) expect_as_before(before, "the flood");
}

// With QIRV_LOG=warn nothing below a warning reaches the log, the lines of
// the account's pace included: kill-switch toggles and connects overtaken by
// a disconnect (info lines only, which draw nothing), then frames that are
// no request (a warning each, paced: the count of the untold ones passes the
// filter too).
class LogFilterAtWarn : public AccountFloods {};

TEST_F(LogFilterAtWarn, AnAccountsFloodWritesNoLineBelowAWarning) {
    ASSERT_TRUE(names_.open(server_, SERVER));
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
    DaemonStart how;
    how.env = {"QIRV_LOG=warn"};
    ASSERT_NO_FATAL_FAILURE(start_daemon(how));
    ASSERT_EQ(send_as_other(vpn::Request{vpn::request::SetKillSwitch{true}}), "ok");
    ASSERT_EQ(connect_as(OTHER_ACCOUNT, openvpn(profile(remote(1194)))), "ok") << log_tail();
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(send_as_other(vpn::Request{vpn::request::SetKillSwitch{i % 2 == 1}}), "ok") << i;
    ASSERT_EQ(send_as_other(vpn::Request{vpn::request::Disconnect{}}), "ok");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(overtaken_connect(), "") << i;
    // Frames that are no request, a warning each, until a told one says how
    // many untold ones came before it.
    int frames = 0;
    const auto guard = std::chrono::steady_clock::now() + HANG_GUARD;
    while (log_since(0).find("logged at debug level only") == std::string::npos &&
           std::chrono::steady_clock::now() < guard) {
        ASSERT_EQ(garbage_frame(), "closed") << frames;
        ++frames;
    }
    std::size_t told = 0;
    for (const auto& line : lines_of(log_since(0))) {
        // "2026-12-18T01:02:03.456Z WARN  qirvvpnd: ..."
        const auto space = line.find(' ');
        const auto level = space == std::string::npos ? std::string() : line.substr(space + 1, 5);
        EXPECT_TRUE(level == "WARN " || level == "ERROR") << line;
        told += level == "WARN " || level == "ERROR";
    }
    EXPECT_GT(told, 0u) << "the frames' warnings were never told:\n" << log_tail();
    EXPECT_NE(log_since(0).find("logged at debug level only"), std::string::npos)
        << "no told frame came after untold ones in " << frames << " frames";
}

const FloodCase FLOOD_CASES[] = {
    {"openconnect_to_a_refusing_gateway", Kind::RefusingGateway, 1, 9},
    {"openvpn_profile_refused", Kind::RefusedProfile, 1, 4},
    {"connect_overtaken_by_a_disconnect", Kind::OvertakenConnect, 2, 6},
    {"wireguard_up_and_down", Kind::WireGuardUpAndDown, 2, 14},
    {"kill_switch_toggles", Kind::KillSwitchToggles, 1, 2},
    {"frames_that_are_no_request", Kind::NoRequest, 1, 2},
    {"every_other_request", Kind::EveryOtherRequest, 7, 2},
};

INSTANTIATE_TEST_SUITE_P(Kinds, LogFloods, ::testing::ValuesIn(FLOOD_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon::hostile
