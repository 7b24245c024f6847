// The search domains a server hands over: filtered once, where they are read,
// and written into resolv.conf as they were taken.

#include "vpn/in_process/external/hand_over.h"

#include "vpn/in_process/external/openconnect/openconnect_hand_over.h"
#include "vpn/in_process/external/openvpn/openvpn_hand_over.h"
#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/system/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using Domains = std::vector<std::string>;

// Only a host name can go into resolv.conf's search line (text::is_host_name
// has the whole table); anything else is left out with a warning.
TEST(SearchDomains, HostNamesAreTakenAndNothingElse) {
    const struct {
        std::string domain;
        bool taken;
    } cases[] = {
        {"corp.example", true},
        {"corp.example.", true},  // fully qualified
        {"_a.b-c.example", true},
        {"", false},
        {"-a.example", false},
        {"a..example", false},
        {"a b", false},
        {"a;b", false},
        {"a\nnameserver 192.0.2.66", false},
        {std::string("a\0b", 3), false},
        {std::string(254, 'a'), false},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        HandedNetwork n;
        add_search_domain(n, c.domain, "t");
        EXPECT_EQ(n.domains, c.taken ? Domains{c.domain} : Domains{}) << c.domain;
        const auto warned = log.messages() ==
                            std::vector<std::string>{"WARN  VPN(t): a search domain handed over is not a host name; left out"};
        EXPECT_EQ(warned, !c.taken) << c.domain;
    }
}

TEST(SearchDomains, EachOnceInOrderAndAtMostSixteen) {
    HandedNetwork n;
    for (const char* d : {"b.example", "a.example", "A.Example", "b.example.", "a.example."}) add_search_domain(n, d, "t");
    EXPECT_EQ(n.domains, (Domains{"b.example", "a.example"}));
    for (std::size_t i = 0; i < MAX_SEARCH_DOMAINS; ++i) add_search_domain(n, "d" + std::to_string(i) + ".example", "t");
    EXPECT_EQ(n.domains.size(), MAX_SEARCH_DOMAINS);
    EXPECT_EQ(n.domains.back(), "d13.example");
}

// A fully qualified domain as a server pushes it goes through each reader
// and the set-up into resolv.conf's search line as it was given (glibc's
// resolver appends it as it is), once beside the file's own spelling of it.
TEST(SearchDomains, AFullyQualifiedOneReachesResolvConf) {
    const HandedValues openvpn = {{"dev", "qirv-ovpn0"},
                                  {"trusted_ip", "203.0.113.5"},
                                  {"foreign_option_1", "dhcp-option DNS 10.9.0.1"},
                                  {"foreign_option_2", "dhcp-option DOMAIN corp.example."},
                                  {"foreign_option_3", "dhcp-option DOMAIN-SEARCH lab.corp.example."}};
    const HandedValues openconnect = {{"TUNDEV", "qirv-occ0"},
                                      {"VPNGATEWAY", "203.0.113.5"},
                                      {"INTERNAL_IP4_ADDRESS", "10.9.0.2"},
                                      {"INTERNAL_IP4_DNS", "10.9.0.1"},
                                      {"CISCO_DEF_DOMAIN", "corp.example. lab.corp.example."}};
    const struct {
        const char* reader;
        Result<HandedNetwork> network;
    } cases[] = {
        {"openvpn", openvpn_handed_network(openvpn, "qirv-ovpn0", false, SplitPlan{})},
        {"openconnect", openconnect_handed_network(openconnect, "qirv-occ0", SplitPlan{})},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.network) << c.reader << ": " << c.network.error().message;
        EXPECT_EQ(c.network->domains, (Domains{"corp.example.", "lab.corp.example."})) << c.reader;
        std::optional<std::string> written;
        const DnsOverride dns = [&written](const DnsSettings& s) -> std::optional<DnsInForce> {
            written = rewrite_resolv_conf("nameserver 192.168.7.1\nsearch home.lan corp.example\n",
                                          server_texts(s.servers, s.ipv6), s.domains);
            return std::nullopt;
        };
        const auto runner = std::make_shared<testing::FakeRunner>();
        const auto out =
            set_up_handed_network(*c.network, {testing::fake_steps(runner, "/usr/sbin/", ""), dns, nullptr}, nullptr);
        EXPECT_FALSE(out.error) << c.reader;
        EXPECT_EQ(written, "nameserver 10.9.0.1\nsearch corp.example. lab.corp.example. home.lan\n") << c.reader;
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
