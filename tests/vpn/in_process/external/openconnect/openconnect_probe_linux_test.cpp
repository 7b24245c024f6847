// The certificate probe against a stand-in openconnect: a script that,
// for the address it is handed (--resolve, or none for a server given as an
// address), prints what openconnect prints there (a refusal, a pin, nothing
// at all) and notes that it was asked.

#include "case_names.h"
#include "runtime/runtime.h"
#include "temp_dir.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/external/openconnect/openconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* HOST = "vpn.test";

// What the stand-in does at one address.
struct At {
    std::string address;  // as found, or the literal server
    std::string script;   // its shell lines
};

// openconnect's lines where the connect to `shown` ("a.b.c.d:port",
// "[v6]:port") fails for the system's reason `why`.
std::string fails(const std::string& shown, const std::string& why) {
    return "echo 'POST https://vpn.test/'\necho 'Failed to connect to " + shown + ": " + why +
           "' >&2\necho 'Failed to connect to host vpn.test' >&2\nexit 1\n";
}
// Reached, but the TLS session ends before any certificate.
std::string no_pin(const std::string& shown) {
    return "echo 'Connected to " + shown + "'\necho 'SSL connection failure: Error in the pull function.' >&2\nexit 1\n";
}
// The gateway's certificate, with a pin naming the address: "pin-sha256:<name>=".
std::string pin_named(const std::string& name) {
    return "echo \"Server certificate verify failed: signer not found\" >&2\n"
           "echo 'None of the 1 fingerprint(s) specified via --servercert match server certificate: pin-sha256:" +
           name + "=' >&2\nexit 1\n";
}
const std::string SILENT = "exec sleep 300\n";

struct ProbeCase {
    const char* name;
    const char* server;  // as configured, port 443
    std::vector<At> found;
    std::string answer;              // the pin, or the connect's error
    std::vector<std::string> tried;  // the addresses the stand-in was asked at, in order
    std::chrono::milliseconds left = 60s;
    // Only a silent address is meant to run out of it.
    std::chrono::milliseconds per_address = 30s;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeStandIn : public ::testing::Test {
protected:
    // The stand-in: each address's lines, an address it does not know an error.
    fs::path stand_in(const std::vector<At>& found) {
        std::string script = "#!/bin/sh\nat=literal\nfor a in \"$@\"; do case \"$a\" in --resolve=vpn.test:*) "
                             "at=\"${a#--resolve=vpn.test:}\";; esac; done\necho \"$at\" >> '" +
                             (dir_.path() / "tried").string() + "'\ncase \"$at\" in\n";
        for (const auto& at : found) script += "'" + at.address + "')\n" + at.script + ";;\n";
        script += "esac\necho 'asked at an unknown address' >&2\nexit 1\n";
        const auto path = dir_.path() / "openconnect";
        std::ofstream(path) << script;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    std::vector<std::string> tried() const {
        std::ifstream in(dir_.path() / "tried");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The probe of `server`:443 at what `found` holds for it, as a connect
    // makes it.
    Result<ProbedGateway> probe(const std::string& server, const std::vector<At>& found,
                                std::chrono::milliseconds left, std::chrono::milliseconds per_address) {
        const OpenConnectConfig config{server, "443", "u", "p"};
        FoundServers addresses;
        addresses.names.push_back({{HOST, 443}, {}});
        for (const auto& at : found)
            if (auto ip = text::parse_ip(at.address)) addresses.names.front().addresses.push_back(*ip);
        auto targets = openconnect_probe_targets(config, addresses);
        if (!targets) return std::move(targets).error();
        GatewayProbe probe{stand_in(found), openconnect_gateway(config), ServerName{server, 443}, std::move(*targets)};
        return rt_.block_on(probe_gateway_pin(std::move(probe), rt::deadline_after(left), per_address));
    }

    const qirv::testing::TempDir dir_{"qirv-occ-probe-"};
    rt::Runtime rt_{2};
};

class GatewayProbeAddresses : public ProbeStandIn, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(GatewayProbeAddresses, EachAddressInTurnUntilOneAnswers) {
    const auto& c = GetParam();
    auto probed = probe(c.server, c.found, c.left, c.per_address);
    EXPECT_EQ(probed ? probed->pin : probed.error().message, c.answer);
    EXPECT_EQ(tried(), c.tried);
    // The run goes to the address that answered, by the name's resolve
    // option; a server given as an address needs none.
    if (!probed || c.tried.empty()) return;
    const bool literal = c.tried.back() == "literal";
    EXPECT_EQ(probed->reached.address.to_string(), literal ? c.server : c.tried.back());
    EXPECT_EQ(probed->reached.resolve,
              literal ? std::nullopt : std::optional<std::string>(std::string(HOST) + ":" + c.tried.back()));
}

const ProbeCase PROBE_CASES[] = {
    {"first_answers",
     HOST,
     {{"192.0.2.1", pin_named("one")}, {"192.0.2.2", pin_named("two")}},
     "pin-sha256:one=",
     {"192.0.2.1"}},
    {"refused_then_answers",
     HOST,
     {{"192.0.2.1", fails("192.0.2.1:443", "Connection refused")}, {"192.0.2.2", pin_named("two")}},
     "pin-sha256:two=",
     {"192.0.2.1", "192.0.2.2"}},
    {"ipv6_refused_then_ipv4_answers",
     HOST,
     {{"2001:db8::1", fails("[2001:db8::1]:443", "Connection refused")}, {"192.0.2.2", pin_named("two")}},
     "pin-sha256:two=",
     {"2001:db8::1", "192.0.2.2"}},
    {"reset_unreachable_and_no_route_then_answers",
     HOST,
     {{"192.0.2.1", fails("192.0.2.1:443", "Connection reset by peer")},
      {"2001:db8::1", fails("[2001:db8::1]:443", "Network is unreachable")},
      {"192.0.2.3", fails("192.0.2.3:443", "No route to host")},
      {"192.0.2.4", pin_named("four")}},
     "pin-sha256:four=",
     {"192.0.2.1", "2001:db8::1", "192.0.2.3", "192.0.2.4"}},
    {"no_answer_then_answers",
     HOST,
     {{"192.0.2.1", SILENT}, {"192.0.2.2", pin_named("two")}},
     "pin-sha256:two=",
     {"192.0.2.1", "192.0.2.2"},
     60s,
     1s},
    {"reached_without_pin_then_answers",
     HOST,
     {{"192.0.2.1", no_pin("192.0.2.1:443")}, {"192.0.2.2", pin_named("two")}},
     "pin-sha256:two=",
     {"192.0.2.1", "192.0.2.2"}},
    {"an_address_found_twice_is_tried_once",
     HOST,
     {{"192.0.2.1", fails("192.0.2.1:443", "Connection refused")},
      {"192.0.2.1", fails("192.0.2.1:443", "Connection refused")},
      {"192.0.2.2", fails("192.0.2.2:443", "Connection refused")}},
     "could not connect to vpn.test:443: connection refused",
     {"192.0.2.1", "192.0.2.2"}},
    // Every address failed: the last one's reason, with the server as configured.
    {"every_address_refuses",
     HOST,
     {{"192.0.2.1", fails("192.0.2.1:443", "Connection refused")},
      {"2001:db8::1", fails("[2001:db8::1]:443", "Connection refused")}},
     "could not connect to vpn.test:443: connection refused",
     {"192.0.2.1", "2001:db8::1"}},
    {"the_last_reason_is_named",
     HOST,
     {{"192.0.2.1", fails("192.0.2.1:443", "Connection refused")},
      {"192.0.2.2", fails("192.0.2.2:443", "No route to host")}},
     "could not connect to vpn.test:443: no route to host",
     {"192.0.2.1", "192.0.2.2"}},
    {"the_last_gives_no_answer",
     HOST,
     {{"192.0.2.1", fails("192.0.2.1:443", "Connection refused")}, {"192.0.2.2", SILENT}},
     "could not connect to vpn.test:443: timed out",
     {"192.0.2.1", "192.0.2.2"},
     3s},
    {"the_last_reached_without_pin",
     HOST,
     {{"192.0.2.1", fails("192.0.2.1:443", "Connection refused")}, {"192.0.2.2", no_pin("192.0.2.2:443")}},
     std::string(NO_PIN_IN_PROBE),
     {"192.0.2.1", "192.0.2.2"}},
    // A reason of the system's that is none of ours is left out.
    {"a_reason_we_do_not_know",
     HOST,
     {{"192.0.2.1", fails("192.0.2.1:443", "Protocol not available")}},
     "could not connect to vpn.test:443",
     {"192.0.2.1"}},
    // Time was up before the first address.
    {"no_time_left",
     HOST,
     {{"192.0.2.1", pin_named("one")}},
     "could not connect to vpn.test:443: timed out",
     {},
     0ms},
    // A server given as an address is probed there, without resolve.
    {"literal_answers", "192.0.2.7", {{"literal", pin_named("seven")}}, "pin-sha256:seven=", {"literal"}},
    {"literal_refuses",
     "192.0.2.7",
     {{"literal", fails("192.0.2.7:443", "Connection refused")}},
     "could not connect to 192.0.2.7:443: connection refused",
     {"literal"}},
    {"ipv6_literal_refuses",
     "2001:db8::7",
     {{"literal", fails("[2001:db8::7]:443", "Connection refused")}},
     "could not connect to [2001:db8::7]:443: connection refused",
     {"literal"}},
    // Where openconnect prints the pin does not matter; standard output
    // is read first.
    {"pin_on_either_stream",
     "192.0.2.7",
     {{"literal", "echo 'pin-sha256:fromStderr=' >&2\necho 'pin-sha256:fromStdout='\n"}},
     "pin-sha256:fromStdout=",
     {"literal"}},
    {"literal_without_answer",
     "192.0.2.7",
     {{"literal", SILENT}},
     "could not connect to 192.0.2.7:443: timed out",
     {"literal"},
     400ms},
};

INSTANTIATE_TEST_SUITE_P(Probes, GatewayProbeAddresses, ::testing::ValuesIn(PROBE_CASES), test_names::by_name);

TEST_F(ProbeStandIn, EachLineGoesToTheLogUnderTheAddress) {
    testing::LogCapture log;
    auto probed = probe(HOST,
                        {{"192.0.2.1", SILENT},
                         {"2001:db8::1", fails("[2001:db8::1]:443", "Connection refused")}},
                        60s, 1s);
    ASSERT_FALSE(probed);
    const auto messages = log.messages();
    for (const std::string line : {
             "INFO  VPN(occ): probing vpn.test:443 at 192.0.2.1 for its certificate pin",
             "INFO  VPN(occ): probe 192.0.2.1: no answer in time",
             "INFO  VPN(occ): probing vpn.test:443 at 2001:db8::1 for its certificate pin",
             "INFO  VPN(occ): probe 2001:db8::1: POST https://vpn.test/",
             "INFO  VPN(occ): probe 2001:db8::1: Failed to connect to [2001:db8::1]:443: Connection refused",
             "INFO  VPN(occ): probe 2001:db8::1: Failed to connect to host vpn.test",
         })
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
}

TEST_F(ProbeStandIn, AProgramThatDoesNotStartEndsTheProbe) {
    const OpenConnectConfig config{HOST, "443", "u", "p"};
    FoundServers found;
    found.names.push_back({{HOST, 443}, {text::IpAddress::v4(192, 0, 2, 1), text::IpAddress::v4(192, 0, 2, 2)}});
    auto targets = openconnect_probe_targets(config, found);
    ASSERT_TRUE(targets);
    GatewayProbe probe{dir_.path() / "none", "vpn.test:443", ServerName{HOST, 443}, std::move(*targets)};
    testing::LogCapture log;
    auto probed = rt_.block_on(probe_gateway_pin(std::move(probe), rt::deadline_after(60s)));
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, "cert-pin probe failed to launch: No such file or directory (os error 2)");
    // The first address only: the next would fail the same way.
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("VPN(occ): probing") != std::string::npos; }),
              1);
}

}  // namespace
}  // namespace qirv::vpn::in_process
