// ocserv named by a host name with more than one address, the first of
// which refuses: an address in the server's namespace where nothing
// listens. The machine's name server (tests/vpn/dns_stand_in.h) is on
// 198.18.0.53 behind the server. c-ares orders a name's addresses by RFC
// 6724: an IPv6 address the client has a route and an address of its own
// for (2001:db8::/32 as much as any global one) before IPv4, IPv4 ones as
// the name server gave them. The daemon's probe goes on from the refusing
// address to the next, and the real run goes where the probe was answered;
// with the kill switch off and on.

#include "case_names.h"
#include "daemon_in_namespaces.h"
#include "vpn/dns_stand_in.h"

#include <iostream>
#include <ostream>

namespace qirv::daemon {
namespace {

using namespace hostile;
using qirv::testing::DnsStandIn;

constexpr const char* HOST = "vpn.test";
constexpr int OCSERV_PORT = 4443;
// The server's, where nothing listens on OCSERV_PORT.
constexpr const char* REFUSING_V4 = "10.77.0.3";
constexpr const char* REFUSING_V6 = "2001:db8:77::2";
constexpr const char* OWN_V6 = "2001:db8:77::1";  // the client's, on its link
constexpr const char* LOG_TARGET = "qirv_lib::vpn::in_process::openconnect: ";

struct AddressesCase {
    const char* name;
    std::vector<std::string> a, aaaa;  // HOST's records, as the name server gives them
    bool kill_switch;
    const char* answer;  // the connect's
    std::vector<std::string> refused;  // in the order the probe tried them
};

void PrintTo(const AddressesCase& c, std::ostream* os) { *os << c.name; }

class OpenConnectAddresses : public DaemonInNamespaces, public ::testing::WithParamInterface<AddressesCase> {
protected:
    // The refusing addresses, and the client's own IPv6 address, which
    // puts an AAAA record of the link's network first.
    void add_addresses() {
        ASSERT_EQ(server_.ip({"addr", "add", std::string(REFUSING_V4) + "/24", "dev", nn::server_link()}), 0);
        ASSERT_EQ(server_.ip({"addr", "add", std::string(REFUSING_V6) + "/64", "dev", nn::server_link(), "nodad"}), 0);
        ASSERT_EQ(client_.ip({"addr", "add", std::string(OWN_V6) + "/64", "dev", own_link_, "nodad"}), 0);
    }

    // The machine's name server on NAME_SERVER in the server's namespace,
    // answering HOST with the case's records; resolv.conf names it.
    void start_name_server() {
        qirv::testing::DnsTable table;
        table[HOST] = {GetParam().a, GetParam().aaaa};
        names_ = machine_name_server(std::move(table));
        ASSERT_TRUE(names_);
    }

    // Where in the daemon's log a line of ours ends with `message`; npos
    // when none does.
    std::size_t logged_at(const std::string& message) const {
        return e2e::read_text(log_path()).find(LOG_TARGET + message + "\n");
    }

    std::unique_ptr<DnsStandIn> names_;
};

TEST_P(OpenConnectAddresses, TheProbeGoesPastARefusingAddress) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(add_addresses());
    ASSERT_NO_FATAL_FAILURE(start_name_server());
    ASSERT_NO_FATAL_FAILURE(start_ocserv(OCSERV_PORT, "10.10.0.0"));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(c.kill_switch)));
    const std::string before = snapshot();

    const auto asked = std::chrono::steady_clock::now();
    const auto answer = connect_as(NOBODY, openconnect(OCSERV_PORT, PASSWORD, HOST));
    const auto took = std::chrono::steady_clock::now() - asked;
    std::cout << "[          ] " << c.name << ": \"" << answer << "\" " << seconds(took) << " after the request\n";
    EXPECT_EQ(answer, c.answer) << log_tail();
    const auto now = status();
    if (std::string_view(c.answer) == "ok") {
        EXPECT_EQ(now.state, vpn::ConnectionState::Connected) << log_tail();
        EXPECT_TRUE(ping(THROUGH_TUNNEL)) << "no way through the tunnel\n" << log_tail();
    } else {
        EXPECT_EQ(now.state, vpn::ConnectionState::Error);
        EXPECT_EQ(now.error.value_or(""), c.answer);
    }

    // Each refusal is in the log as the probe's line, in the order tried,
    // and before the address that answered.
    std::size_t previous = 0;
    for (const auto& address : c.refused) {
        const auto shown = address.find(':') == std::string::npos ? address : "[" + address + "]";
        const auto at = logged_at("VPN(occ): probe " + address + ": Failed to connect to " + shown + ":" +
                                  std::to_string(OCSERV_PORT) + ": Connection refused");
        ASSERT_NE(at, std::string::npos) << address << " was not tried\n" << log_tail();
        EXPECT_GT(at, previous) << address << " was not tried in its turn\n" << log_tail();
        previous = at;
    }
    if (std::string_view(c.answer) == "ok") {
        const auto reached =
            logged_at("VPN(occ): probing " + std::string(HOST) + ":" + std::to_string(OCSERV_PORT) + " at " + SERVER +
                      " for its certificate pin");
        ASSERT_NE(reached, std::string::npos) << log_tail();
        EXPECT_GT(reached, previous) << "the working address was probed before the refusing one\n" << log_tail();
    }

    disconnect();
    expect_as_before(before, "the disconnect");
}

const AddressesCase ADDRESSES_CASES[] = {
    {"refusing_a_record_first_kill_switch_off", {REFUSING_V4, SERVER}, {}, false, "ok", {REFUSING_V4}},
    {"refusing_a_record_first_kill_switch_on", {REFUSING_V4, SERVER}, {}, true, "ok", {REFUSING_V4}},
    {"refusing_aaaa_record_before_a_kill_switch_off", {SERVER}, {REFUSING_V6}, false, "ok", {REFUSING_V6}},
    {"refusing_aaaa_record_before_a_kill_switch_on", {SERVER}, {REFUSING_V6}, true, "ok", {REFUSING_V6}},
    {"every_address_refuses_kill_switch_off",
     {REFUSING_V4},
     {REFUSING_V6},
     false,
     "could not connect to vpn.test:4443: connection refused",
     {REFUSING_V6, REFUSING_V4}},
    {"every_address_refuses_kill_switch_on",
     {REFUSING_V4},
     {REFUSING_V6},
     true,
     "could not connect to vpn.test:4443: connection refused",
     {REFUSING_V6, REFUSING_V4}},
};

INSTANTIATE_TEST_SUITE_P(Addresses, OpenConnectAddresses, ::testing::ValuesIn(ADDRESSES_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon
