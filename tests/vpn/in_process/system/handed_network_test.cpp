/*
 * Tests how a network that a VPN client hands over is put on the machine and taken off again: name
 * servers are filtered, routes are added around and into the tunnel, and DNS comes last. A fake
 * runner records the `ip` commands, so expectations compare whole command lists, their order
 * included. The fixture shares that runner, a crash record and a fake DNS override between set-up,
 * undo and replacement; an undo has to empty the record again. For a replacement, a wrapping
 * runner also notes what resolv.conf says as each command starts and keeps a snapshot from which a
 * crash is replayed.
 */
#include "vpn/in_process/system/handed_network.h"

#include "platform/files.h"
#include "text/ascii.h"
#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/prefixes.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace qirv::vpn::in_process {
namespace {

using testing::FakeRunner;
using testing::LogCapture;
using testing::output;
using testing::prefix;
using Lines = std::vector<std::string>;

// Meant for literals in the tests: the parse result is unwrapped with no check that the text was
// an address.
text::IpAddress ip(const char* s) { return text::parse_ip(s).value(); }

// A name server is written only when it is asked through the tunnel alone.
TEST(HandedNameServers, OnlyThoseAskedThroughTheTunnelAlone) {
    // One network serves every case below; just its `dns` changes. The refusals depend on the
    // server addresses, the tunnel's own addresses and the machine's addresses set here.
    HandedNetwork n;
    n.device = "qirv-ovpn0";
    n.servers = {ip("203.0.113.5"), ip("2001:db8::5")};
    n.address4 = text::IpAddressWithLength{ip("10.8.0.2"), 24};
    n.address6 = text::IpAddressWithLength{ip("fd00:8::2"), 64};
    const std::vector<InterfaceAddress> machine = {{"eth0", {ip("192.168.7.20"), 24}},
                                                   {"eth0", {ip("fe80::1234"), 64}},
                                                   {"lo", {ip("127.0.0.1"), 8}},
                                                   {"lo", {ip("::1"), 128}}};
    // `refused` is the exact reason that goes into the warning, so where two reasons fit an
    // address, the table also fixes which one is reported.
    const struct {
        const char* address;
        const char* refused;  // null: written
    } cases[] = {
        {"10.8.0.1", nullptr},
        {"10.77.0.9", nullptr},  // on the machine's LAN: its host route takes it into the tunnel
        {"fd00:8::1", nullptr},
        {"203.0.113.5", "the VPN server's own address"},
        {"2001:db8::5", "the VPN server's own address"},
        {"192.168.7.20", "an address of this machine"},
        {"10.8.0.2", "an address of this machine"},
        {"fd00:8::2", "an address of this machine"},
        {"127.0.0.53", "a loopback address"},
        {"::1", "an address of this machine"},
        {"169.254.1.1", "a link-local address"},
        {"fe80::1", "a link-local address"},
        {"224.0.0.251", "a multicast address"},
        {"ff02::fb", "a multicast address"},
        {"255.255.255.255", "a broadcast address"},
        {"192.168.7.255", "a broadcast address"},
        {"10.8.0.255", "a broadcast address"},
        {"0.0.0.0", "an unspecified address"},
        {"::", "an unspecified address"},
        {"::ffff:10.77.0.9", "an IPv4-mapped address"},
    };
    for (const auto& c : cases) {
        // One server at a time, with a fresh log capture, so a warning can come from no other
        // address.
        n.dns = {ip(c.address)};
        LogCapture logs;
        const auto written = tunnel_name_servers(n, machine);
        const auto messages = logs.messages();
        if (!c.refused) {
            EXPECT_EQ(written, n.dns) << c.address;
            EXPECT_TRUE(messages.empty()) << c.address;
            continue;
        }
        EXPECT_TRUE(written.empty()) << c.address;
        // Comparing the full list checks two things at once: the wording, and that a refused
        // server is reported once and not repeated.
        EXPECT_EQ(messages, Lines{fmt::format("WARN  VPN: handed-over name server {} left out: {} is not asked through "
                                              "the tunnel",
                                              ip(c.address).to_string(), c.refused)})
            << c.address;
    }
}

// The resolver reads three: each once, in order, the refused ones not counted.
TEST(HandedNameServers, AtMostThreeEachOnce) {
    HandedNetwork n;
    n.device = "qirv-ovpn0";
    n.dns = {ip("10.8.0.1"), ip("127.0.0.1"), ip("10.8.0.1"), ip("10.77.0.9"), ip("fd00:8::1"), ip("10.8.0.3")};
    EXPECT_EQ(tunnel_name_servers(n, {}), (std::vector<text::IpAddress>{ip("10.8.0.1"), ip("10.77.0.9"), ip("fd00:8::1")}));
}

constexpr const char* DEFAULT4 =
    R"([{"dst":"default","gateway":"192.168.7.1","dev":"eth0","protocol":"dhcp","metric":100}])";
// The gateway is link-local, which means nothing without an interface, so the IPv6 routes around
// the tunnel must carry `dev eth0` too.
constexpr const char* DEFAULT6 = R"([{"dst":"default","gateway":"fe80::1","dev":"eth0","metric":1024}])";

// Holds the fakes that one set-up and its undo work against. The callbacks capture `this` and read
// the members when they are called, so a test can change `device_up` or `machine` between steps,
// and an undo must run while the fixture is alive.
class HandedNetworkSetUp : public ::testing::Test {
protected:
    // Both default-route queries are answered up front. A test that needs another machine answers
    // the same command again, as the one without a gateway does with `[]`.
    HandedNetworkSetUp() {
        runner->answer("ip -j -4 route show default", output(DEFAULT4));
        runner->answer("ip -j -6 route show default", output(DEFAULT6));
        access.record = record;
        // Asked at the time of the call, not now: setting `device_up` to false after set-up makes
        // the undo see a device that has gone.
        access.device_exists = [this](std::string_view) { return device_up; };
    }
    // The smallest network the tests start from: a device that is already up and one server. Since
    // `set_up_device` is not set, no link or address commands are expected unless a test sets it.
    HandedNetwork network() const {
        HandedNetwork n;
        n.device = "qirv-occ0";
        n.servers = {ip("203.0.113.5")};
        return n;
    }
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<CrashRecord> record = std::make_shared<CrashRecord>();
    // Built from `runner`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    SystemAccess access = testing::fake_steps(runner, "/usr/sbin/", "");
    bool device_up = true;
    // Collects both first settings and rewrites, in order. A size of 1 therefore means DNS was
    // written once and not rewritten.
    std::vector<DnsSettings> dns_set;
    int dns_restored = 0;
    // Stands in for the change to resolv.conf. It records the settings and hands back a way to
    // rewrite them and a way to put the old state back, without touching a file or the crash
    // record, which is why the entry counts in the tests include routes alone.
    DnsOverride dns = [this](const DnsSettings& settings) -> std::optional<DnsInForce> {
        dns_set.push_back(settings);
        DnsInForce set;
        // Reports failure for settings without a name server, after noting them, so a caller
        // cannot take an empty rewrite for DNS in force.
        set.rewrite = [this](const DnsSettings& next) {
            dns_set.push_back(next);
            return !next.servers.empty();
        };
        // Counts its runs, so a test can tell a DNS state put back once from one put back twice or
        // not at all.
        set.put_back = UndoAction([this] { ++dns_restored; });
        return set;
    };
    // The machine's own addresses.
    std::vector<InterfaceAddress> machine = {{"eth0", {ip("192.168.7.20"), 24}}, {"lo", {ip("127.0.0.1"), 8}}};
    // The steps, DNS and addresses above, with `override` for the DNS.
    HandedNetworkSystem system(const DnsOverride& override) {
        // Takes `access` as it is at this moment, so a test that swaps the runner has to do so
        // before calling this.
        return {access, override, [this] { return machine; }};
    }
    // Uses the counting DNS fake. Tests that need a real resolv.conf or another runner call
    // `set_up_handed_network` themselves.
    HandedOutcome set_up(const HandedNetwork& n, const HaltCheck& halted = nullptr) {
        return set_up_handed_network(n, system(dns), halted);
    }
};

TEST_F(HandedNetworkSetUp, SetsTheDeviceServerRoutesAroundAndIntoTheTunnelThenDns) {
    auto n = network();
    n.set_up_device = true;
    n.address4 = text::IpAddressWithLength{ip("10.9.0.2"), 24};
    n.address6 = text::IpAddressWithLength{ip("fd00:9::2"), 64};
    n.mtu = 1400;
    n.all_v4 = true;
    n.into_tunnel = {prefix("10.9.0.0/24"), prefix("2001:db8:5::/64"), prefix("0.0.0.0/1")};
    n.around_tunnel = {prefix("192.0.2.0/24"), prefix("2001:db8:6::/48"), prefix("203.0.113.5/32")};
    n.dns = {ip("10.9.0.1")};
    auto out = set_up(n);
    ASSERT_TRUE(out.undo);
    EXPECT_FALSE(out.error);
    // Lines with `< ` are what the command reads on its input. The order matters: routes around
    // the tunnel go in before the ones into it, or the VPN's own packets would be sent into the
    // tunnel. The unreachable routes come before those through the device; with the highest
    // metric, 4294967295, they apply when the device's route is missing.
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< link set dev qirv-occ0 up mtu 1400",
                                  "< addr add 10.9.0.2/32 dev qirv-occ0",
                                  "< addr add fd00:9::2/64 dev qirv-occ0",
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -force -batch -",
                                  "< route add 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 192.0.2.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 2001:db8:6::/48 via fe80::1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add unreachable 0.0.0.0/1 metric 4294967295 proto 75",
                                  "< route add unreachable 128.0.0.0/1 metric 4294967295 proto 75",
                                  "< route add unreachable 10.9.0.0/24 metric 4294967295 proto 75",
                                  "< route add unreachable 2001:db8:5::/64 metric 4294967295 proto 75",
                                  "< route add unreachable 10.9.0.1/32 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route add 0.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route add 128.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route add 10.9.0.0/24 dev qirv-occ0 proto 75",
                                  "< route add 2001:db8:5::/64 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 10.9.0.1/32 dev qirv-occ0 proto 75",
                              }));
    ASSERT_EQ(dns_set.size(), 1u);
    EXPECT_EQ(dns_set[0].servers, std::vector<text::IpAddress>{ip("10.9.0.1")});
    // Every route step was in the crash record before it ran.
    EXPECT_EQ(record->entries().size(), 6u);

    out.undo->run();
    EXPECT_EQ(dns_restored, 1);
    // The batches come off in reverse order, so the unreachable routes outlast those through the
    // device and traffic meant for the tunnel has no other way out in between. Within a batch the
    // lines keep their order. The link and its addresses are left alone.
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route del 10.9.0.1/32 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 0.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route del 128.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route del 10.9.0.0/24 dev qirv-occ0 proto 75",
                                  "< route del 2001:db8:5::/64 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route del unreachable 0.0.0.0/1 metric 4294967295 proto 75",
                                  "< route del unreachable 128.0.0.0/1 metric 4294967295 proto 75",
                                  "< route del unreachable 10.9.0.0/24 metric 4294967295 proto 75",
                                  "< route del unreachable 2001:db8:5::/64 metric 4294967295 proto 75",
                                  "< route del unreachable 10.9.0.1/32 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route del 2001:db8:6::/48 via fe80::1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 192.0.2.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                              }));
    EXPECT_TRUE(record->entries().empty());
}

// Each name server gets a host route into the tunnel (none of its own when
// a route into the tunnel is that already) above an unreachable one that
// outlasts the device; DNS gets those and the domains.
TEST_F(HandedNetworkSetUp, NameServersAreReachedThroughTheTunnelOnly) {
    auto n = network();
    n.into_tunnel = {prefix("198.51.100.53/32")};
    n.dns = {ip("10.77.0.9"), ip("203.0.113.5"), ip("198.51.100.53"), ip("fd00:9::53")};
    n.domains = {"corp.example"};
    auto out = set_up(n);
    ASSERT_TRUE(out.undo);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -force -batch -",
                                  "< route add 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add unreachable 198.51.100.53/32 metric 4294967295 proto 75",
                                  "< route add unreachable 10.77.0.9/32 metric 4294967295 proto 75",
                                  "< route add unreachable fd00:9::53/128 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route add 198.51.100.53/32 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 10.77.0.9/32 dev qirv-occ0 proto 75",
                                  "< route add fd00:9::53/128 dev qirv-occ0 proto 75",
                              }));
    ASSERT_EQ(dns_set.size(), 1u);
    // The refused server leaves no gap, and the others keep the order they were handed over in.
    EXPECT_EQ(dns_set[0].servers, (std::vector<text::IpAddress>{ip("10.77.0.9"), ip("198.51.100.53"), ip("fd00:9::53")}));
    EXPECT_EQ(dns_set[0].domains, Lines{"corp.example"});
    EXPECT_TRUE(dns_set[0].ipv6);

    // Once the device is gone, what keeps the name servers' queries from
    // leaving around it is put back after resolv.conf.
    device_up = false;
    out.undo->run();
    EXPECT_EQ(dns_restored, 1);
    // No removals through qirv-occ0 are expected: the kernel drops a device's routes along with
    // the device. The unreachable routes belong to no device and have to be deleted by command.
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route del unreachable 198.51.100.53/32 metric 4294967295 proto 75",
                                  "< route del unreachable 10.77.0.9/32 metric 4294967295 proto 75",
                                  "< route del unreachable fd00:9::53/128 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                              }));
    EXPECT_TRUE(record->entries().empty());
}

// openvpn opened its device anew and handed over another network: the
// destinations of both are held unreachable (in the crash record) before the
// old set comes off, until the new one is up; then only the new set is in
// the record.
TEST_F(HandedNetworkSetUp, AReplacementHoldsTheTunnelsDestinationsUntilTheNewSetIsUp) {
    auto was = network();
    was.into_tunnel = {prefix("198.51.100.0/24")};
    auto first = set_up(was);
    ASSERT_TRUE(first.undo);
    EXPECT_EQ(first.destinations, std::vector<text::IpPrefix>{prefix("198.51.100.0/24")});
    // Drops the commands of the first set-up, so the list below holds the replacement alone.
    runner->take();
    auto now = network();
    now.into_tunnel = {prefix("198.51.101.0/24")};
    now.dns = {ip("10.9.0.1")};
    // The first outcome is moved in: from here on the replacement owns its undo, and the test must
    // not run it itself.
    auto out = replace_handed_network(std::move(first), now, system(dns));
    EXPECT_FALSE(out.error);
    // A name server's host route counts as a destination as well, so a later replacement would
    // hold it too.
    EXPECT_EQ(out.destinations, (std::vector<text::IpPrefix>{prefix("198.51.101.0/24"), prefix("10.9.0.1/32")}));
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route add unreachable 198.51.100.0/24 metric 4294967294 proto 75",
                                  "< route add unreachable 198.51.101.0/24 metric 4294967294 proto 75",
                                  // the old set off: the route through the old device as well
                                  "ip -force -batch -",
                                  "< route del 198.51.100.0/24 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route del unreachable 198.51.100.0/24 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  // the new set on
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -force -batch -",
                                  "< route add 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add unreachable 198.51.101.0/24 metric 4294967295 proto 75",
                                  "< route add unreachable 10.9.0.1/32 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route add 198.51.101.0/24 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 10.9.0.1/32 dev qirv-occ0 proto 75",
                                  // the hold off
                                  "ip -force -batch -",
                                  "< route del unreachable 198.51.100.0/24 metric 4294967294 proto 75",
                                  "< route del unreachable 198.51.101.0/24 metric 4294967294 proto 75",
                              }));
    // The first network named no server, so the one DNS write belongs to the new set.
    ASSERT_EQ(dns_set.size(), 1u);
    EXPECT_EQ(dns_set[0].servers, std::vector<text::IpAddress>{ip("10.9.0.1")});
    // The new set's server route, unreachable batch, tunnel batch and name server batch. A fifth
    // entry would mean the old set or the hold was still recorded.
    EXPECT_EQ(record->entries().size(), 4u);
    ASSERT_TRUE(out.undo);
    out.undo->run();
    EXPECT_EQ(dns_restored, 1);
    EXPECT_TRUE(record->entries().empty());
}

// A runner that notes which name servers resolv.conf names as each command
// starts, and keeps what the crash record and the file hold as the first
// command that adds `crash_at` starts: what a crash there would leave.
class NotingRunner final : public platform::ProcessRunner {
public:
    // `record` must be the very one the set-up writes to, or the snapshot would miss its entries.
    NotingRunner(std::shared_ptr<FakeRunner> inner, std::filesystem::path file, std::shared_ptr<CrashRecord> record)
        : inner_(std::move(inner)), file_(std::move(file)), record_(std::move(record)) {}

    // Looks at the file and the record before passing the command on, so the notes show the state
    // that earlier steps left behind, not the effect of this command.
    Result<platform::ProcessOutput> run(const platform::ProcessCommand& command) override {
        std::string names;
        // A file that cannot be read counts as empty, and the command is then noted with an empty
        // string.
        const auto now = platform::read_file(file_).value_or("");
        for (auto line : text::split_lines(now))
            if (line.starts_with("nameserver ")) names += (names.empty() ? "" : " ") + std::string(line.substr(11));
        // Added for every command, names or not, so `named` has one element per command run. Two
        // name servers are joined with a space into one element.
        named.push_back(names);
        // Fires once, for the first matching input. `crash_at` has to be set beforehand, since an
        // empty string is found in any input.
        if (!crashed && command.stdin_text && command.stdin_text->find(crash_at) != std::string::npos) {
            // Taken before the command runs, so the batch is already in the record while its
            // routes are not yet in: the worst moment for a crash.
            crashed = record_->entries();
            crashed_file = platform::read_file(file_).value_or("");
        }
        return inner_->run(command);
    }

    std::vector<std::string> named;
    std::string crash_at;
    std::optional<std::vector<std::pair<CrashRecord::Id, RecordEntry>>> crashed;
    std::string crashed_file;

private:
    std::shared_ptr<FakeRunner> inner_;
    std::filesystem::path file_;
    std::shared_ptr<CrashRecord> record_;
};

// Runs of equal names as one.
Lines runs_of(const Lines& named) {
    Lines out;
    // Merges neighbours alone: a, a, b, a becomes a, b, a. A return to an earlier name server
    // therefore stays visible.
    for (const auto& n : named)
        if (out.empty() || out.back() != n) out.push_back(n);
    return out;
}

// openvpn's restart hands over a network with a new pool address: while
// the old set comes off and the new one goes in, resolv.conf names the old
// set's name servers (held unreachable with the rest), then the new set's,
// written over the machine's own file, and never the machine's own between
// them. A new set with no name server puts the machine's file back, as a
// connect without one leaves it. A crash in the middle leaves a record
// whose replay puts the machine's file back.
TEST_F(HandedNetworkSetUp, ASwapWritesTheNewNameServersInPlaceOfTheOld) {
    // A random part in the name keeps test runs at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qirv-handed-dns-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "resolv.conf";
    const std::string machine_file = "# the machine's\nnameserver 192.168.7.1\nsearch lan.example\n";
    // The real override, unlike the fixture's fake: it writes the file and adds a DNS entry to the
    // same crash record as the routes.
    const DnsOverride resolv_conf = [&](const DnsSettings& settings) {
        return override_resolv_conf(file, settings, record);
    };
    const struct {
        const char* name;
        std::vector<text::IpAddress> dns;
        Lines named;  // during the swap, runs of equal names as one
        std::string after;
    } cases[] = {
        {"new_name_servers", {ip("10.9.0.2")}, {"10.9.0.1", "10.9.0.2"},
         "# the machine's\nnameserver 10.9.0.2\nsearch corp.example lan.example\n"},
        {"no_name_server", {}, {"10.9.0.1", "192.168.7.1"}, machine_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary) << machine_file;
        auto noting = std::make_shared<NotingRunner>(runner, file, record);
        // Matches the new set's route through the device and nothing earlier: the hold and the
        // set's own unreachable routes read `route add unreachable ...`. At that point the old set
        // is off and the new one half in.
        noting->crash_at = "route add 198.51.101.0/24 dev qirv-occ0";
        // Has to come before `system()` is called, which passes `access` on.
        access.runner = noting;
        auto was = network();
        was.into_tunnel = {prefix("198.51.100.0/24")};
        was.dns = {ip("10.9.0.1")};
        was.domains = {"corp.example"};
        auto first = set_up_handed_network(was, system(resolv_conf), nullptr);
        ASSERT_FALSE(first.error);
        EXPECT_EQ(platform::read_file(file).value(),
                  "# the machine's\nnameserver 10.9.0.1\nsearch corp.example lan.example\n");
        // Forgets what the first set-up noted, when resolv.conf still named the machine's own
        // server, so that just the swap is judged.
        noting->named.clear();

        // Keeps device, server and domains. The last case thus still has a domain but no name
        // server, which must not be enough to write the file.
        auto now = was;
        now.into_tunnel = {prefix("198.51.101.0/24")};
        now.dns = c.dns;
        auto out = replace_handed_network(std::move(first), now, system(resolv_conf));
        EXPECT_FALSE(out.error);
        EXPECT_EQ(runs_of(noting->named), c.named);
        // Written (or put back) last: only the hold's removal comes after.
        EXPECT_EQ(std::count(noting->named.begin(), noting->named.end(), c.named.back()), 1);
        EXPECT_EQ(platform::read_file(file).value(), c.after);
        std::size_t dns_entries = 0;
        for (const auto& [id, entry] : record->entries())
            if (entry.kind == RECORD_DNS) {
                ++dns_entries;
                EXPECT_EQ(entry.file_bytes, machine_file);
            }
        EXPECT_EQ(dns_entries, c.dns.empty() ? 0u : 1u);
        ASSERT_TRUE(out.undo);
        out.undo->run();
        EXPECT_EQ(platform::read_file(file).value(), machine_file);
        EXPECT_TRUE(record->entries().empty());

        // The crash in the middle of the swap: the next start's replay.
        ASSERT_TRUE(noting->crashed);
        // The old name server is still named halfway through, because the rewrite waits until the
        // new routes are in.
        EXPECT_EQ(noting->crashed_file, "# the machine's\nnameserver 10.9.0.1\nsearch corp.example lan.example\n");
        // The undo above has already restored the machine's file, so the state at the crash is
        // written back before the replay.
        std::ofstream(file, std::ios::binary) << noting->crashed_file;
        // A separate record filled from the snapshot, as the next start would find it. The
        // fixture's record is empty by now.
        CrashRecord left;
        for (const auto& [id, entry] : *noting->crashed) left.add(entry);
        // Its own runner, so the replay's commands do not mix with those of the swap.
        auto replaying = std::make_shared<FakeRunner>();
        replay_crash_record(left, testing::fake_steps(replaying, "/usr/sbin/", ""));
        EXPECT_EQ(platform::read_file(file).value(), machine_file);
        const auto replayed = replaying->take();
        EXPECT_NE(std::find(replayed.begin(), replayed.end(),
                            "< route del unreachable 198.51.101.0/24 metric 4294967294 proto 75"),
                  replayed.end());
        EXPECT_TRUE(left.entries().empty());
        runner->take();
    }
    std::filesystem::remove_all(dir);
}

// A name server whose routes did not go in is not written; with none left,
// DNS stays as it was.
TEST_F(HandedNetworkSetUp, ANameServerWhoseRoutesDidNotGoInIsNotWritten) {
    const struct {
        const char* failed;
        std::vector<std::vector<text::IpAddress>> written;
    } cases[] = {
        {"Command failed -:1\n", {{ip("10.77.0.10")}}},
        {"Command failed -:1\nCommand failed -:2\n", {}},
    };
    for (const auto& c : cases) {
        // The same answer meets each batch of the set-up, not just the one for the name servers.
        runner->answer("ip -force -batch -", output("", 1, c.failed));
        dns_set.clear();
        auto n = network();
        // Without a server there is no route around the tunnel that the failing answer could hit.
        n.servers.clear();
        n.into_tunnel = {prefix("198.51.100.0/24"), prefix("198.51.101.0/24"), prefix("198.51.102.0/24")};
        n.dns = {ip("10.77.0.9"), ip("10.77.0.10")};
        auto out = set_up(n);
        EXPECT_FALSE(out.error) << c.failed;
        // Compares the calls, not just the servers: an empty outer list means the DNS override was
        // not called at all, which differs from a call with no servers.
        std::vector<std::vector<text::IpAddress>> written;
        for (const auto& d : dns_set) written.push_back(d.servers);
        EXPECT_EQ(written, c.written) << c.failed;
        ASSERT_TRUE(out.undo);
        out.undo->run();
        EXPECT_TRUE(record->entries().empty());
    }
}

TEST_F(HandedNetworkSetUp, ARouteTheMachineHasAlreadyStaysAndIsNeverRemoved) {
    // Line 2 (the machine's LAN) was there: its add failed. Its removal, as
    // the routing step's, names our mark and the tunnel device, so it takes
    // only a route of ours (one a crashed run left) and never the machine's.
    runner->answer("ip -force -batch -", output("", 1, "RTNETLINK answers: File exists\nCommand failed -:2\n"));
    auto n = network();
    n.into_tunnel = {prefix("198.51.100.0/24"), prefix("10.77.0.0/24")};
    auto out = set_up(n);
    ASSERT_TRUE(out.undo);
    EXPECT_FALSE(out.error);
    runner->take();
    // The unreachable route under it is ours alone as well.
    const std::set<std::string> ours = {"route del 10.77.0.0/24 dev qirv-occ0 proto 75",
                                        "route del unreachable 10.77.0.0/24 metric 4294967295 proto 75"};
    // Gathers from the crash record the removals a replay would run, to hold them to the same set
    // as the undo below.
    std::set<std::string> recorded;
    for (const auto& [id, entry] : record->entries())
        for (const auto& c : entry.commands)
            for (auto line : text::split_lines(*c.input))
                if (line.find("10.77.0.0/24") != std::string_view::npos) recorded.emplace(line);
    EXPECT_EQ(recorded, ours);
    out.undo->run();
    const auto undo = runner->take();
    std::set<std::string> undone;
    // The runner puts `< ` before input lines; cutting two characters makes them comparable with
    // `ours`.
    for (const auto& line : undo)
        if (line.find("10.77.0.0/24") != std::string::npos) undone.insert(line.substr(2));
    EXPECT_EQ(undone, ours);
    // The neighbouring route did go in, and the failure beside it must not keep it from being
    // removed.
    EXPECT_EQ(std::count(undo.begin(), undo.end(), "< route del 198.51.100.0/24 dev qirv-occ0 proto 75"), 1);
}

TEST_F(HandedNetworkSetUp, RoutesThroughAGoneDeviceAreNotRemovedButTheOthersAre) {
    auto n = network();
    n.all_v4 = true;
    n.around_tunnel = {prefix("192.0.2.0/24")};
    auto out = set_up(n);
    ASSERT_TRUE(out.undo);
    runner->take();
    // Changed between set-up and undo: the routes went in through a device that existed, and the
    // undo finds it gone.
    device_up = false;
    out.undo->run();
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route del unreachable 0.0.0.0/1 metric 4294967295 proto 75",
                                  "< route del unreachable 128.0.0.0/1 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route del 192.0.2.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                              }));
    // Entries for the routes that needed no removal must go as well, or the next start would
    // replay them.
    EXPECT_TRUE(record->entries().empty());
}

TEST_F(HandedNetworkSetUp, FailsWhenNoRouteIntoTheTunnelWentInOrWhenHalted) {
    runner->answer("ip -force -batch -", output("", 1, "Command failed -:1\nCommand failed -:2\n"));
    auto n = network();
    n.servers.clear();
    n.all_v4 = true;
    auto out = set_up(n);
    ASSERT_TRUE(out.error);
    // `rfind` from position 0 tests for a prefix, so the message may go on with details after the
    // fixed text.
    EXPECT_EQ(out.error->rfind(std::string(TUNNEL_ROUTES_FAILED), 0), 0u) << *out.error;

    // A halt before the routes: the servers' routes that went in come off again.
    auto runner2 = std::make_shared<FakeRunner>();
    runner2->answer("ip -j -4 route show default", output(DEFAULT4));
    auto steps2 = testing::fake_steps(runner2, "/usr/sbin/", "");
    int asked = 0;
    // Lets the first check pass and halts at the second. The undo below shows where that falls:
    // the server's route is in, and none into the tunnel is.
    HaltCheck halted = [&asked]() -> std::optional<Error> {
        if (++asked > 1) return err("connection timed out");
        return std::nullopt;
    };
    n = network();
    n.all_v4 = true;
    n.dns = {ip("10.9.0.1")};
    out = set_up_handed_network(n, {steps2, dns, [this] { return machine; }}, halted);
    EXPECT_EQ(out.error, "connection timed out");
    EXPECT_TRUE(dns_set.empty());
    // An outcome with an error still carries an undo, and the caller has to run it, or the routes
    // added before the halt would stay.
    ASSERT_TRUE(out.undo);
    runner2->take();
    out.undo->run();
    EXPECT_EQ(runner2->take(), (Lines{"ip -force -batch -", "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75"}));
}

TEST_F(HandedNetworkSetUp, WithoutAGatewayTheRoutesAroundAreLeftOutAndTheServerKeepsItsWay) {
    runner->answer("ip -j -4 route show default", output("[]"));
    runner->answer("ip -j -6 route show default", output("[]"));
    // The answer has a device but no gateway: the server is reached directly over eth0. There is
    // then no `via` to copy, and the server is left to the route it has.
    runner->answer("ip -j -4 route get 203.0.113.5", output(R"([{"dst":"203.0.113.5","dev":"eth0","prefsrc":"10.0.0.2"}])"));
    auto n = network();
    n.around_tunnel = {prefix("192.0.2.0/24")};
    n.into_tunnel = {prefix("198.51.100.0/24")};
    auto out = set_up(n);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -j -4 route get 203.0.113.5",
                                  "ip -force -batch -",
                                  "< route add unreachable 198.51.100.0/24 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route add 198.51.100.0/24 dev qirv-occ0 proto 75",
                              }));
}

}  // namespace
}  // namespace qirv::vpn::in_process
