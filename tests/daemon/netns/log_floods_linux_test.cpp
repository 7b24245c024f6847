// What another account's requests that fail at once write into the root
// daemon's log: connects to a gateway that refuses, profiles the reader
// refuses, and connections that send a frame that is no request, each kind
// as fast as the account can ask. A few are told in full, then about one a
// second, and the lines held back are counted in the next; the daemon's
// answers stay what they were.

#include "case_names.h"
#include "daemon_in_namespaces.h"
#include "raw_client.h"
#include "vpn/in_process/engine/engine.h"

#include <iostream>
#include <ostream>

namespace qirv::daemon::hostile {
namespace {

using qirv::testing::raw_connect;

constexpr int CLOSED_PORT = 4449;  // nothing listens there
constexpr int REQUESTS = 150;

enum class Kind { RefusingGateway, RefusedProfile, NoRequest };

struct FloodCase {
    const char* name;
    Kind kind;
    const char* answer;     // how each is answered, or how it begins
    int lines_per_request;  // at most, when told in full
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class LogFloods : public DaemonInNamespaces, public ::testing::WithParamInterface<FloodCase> {
protected:
    // One request of the flood: its answer.
    std::string request() {
        switch (GetParam().kind) {
            case Kind::RefusingGateway: return connect_as(OTHER_ACCOUNT, openconnect(CLOSED_PORT));
            case Kind::RefusedProfile:
                return connect_as(OTHER_ACCOUNT, openvpn(profile(remote(1194), "plugin /tmp/nowhere.so\n")));
            case Kind::NoRequest: break;
        }
        return garbage_frame();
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
};

TEST_P(LogFloods, AnAccountsRequestsThatFailAtOnceAreToldAboutOnceASecond) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();
    const std::size_t from = log_size();

    const auto start = std::chrono::steady_clock::now();
    int as_expected = 0;
    std::string other;
    for (int i = 0; i < REQUESTS; ++i) {
        const auto answer = request();
        if (answer.starts_with(c.answer))
            ++as_expected;
        else
            other = answer;
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(as_expected, REQUESTS) << other;

    const auto lines = lines_of(log_since(from));
    // Told in full: a few at once, then one for each second begun.
    const double told = static_cast<double>(vpn::in_process::CONNECTS_TOLD_AT_ONCE) + t + 1;
    const double bound = c.lines_per_request * told + 2;
    std::cout << "[ log floods ] " << c.name << ": " << REQUESTS << " requests in " << t << " s wrote "
              << lines.size() << " lines into the daemon's log (bound " << bound << ")\n";
    EXPECT_LE(static_cast<double>(lines.size()), bound) << log_since(from);
    EXPECT_GT(lines.size(), 0u) << "nothing told at all";

    expect_as_before(before, "the flood");
}

const FloodCase FLOOD_CASES[] = {
    {"openconnect_to_a_refusing_gateway", Kind::RefusingGateway,
     "could not connect to 10.77.0.2:4449: connection refused", 8},
    {"openvpn_profile_refused", Kind::RefusedProfile, "profile line 1: 'plugin' is not allowed", 3},
    {"frames_that_are_no_request", Kind::NoRequest, "closed", 1},
};

INSTANTIATE_TEST_SUITE_P(Kinds, LogFloods, ::testing::ValuesIn(FLOOD_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon::hostile
