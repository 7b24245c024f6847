/*
 * Checks how the tunnel's name servers are put into the system and taken out again, on Windows
 * through netsh and on other systems as resolv.conf text. The fixture gives apply_windows_dns a
 * lister of made-up adapters and a runner that only notes commands, so a test reads the command
 * lines back with take() and compares them in order. The undo value that apply_windows_dns returns
 * is then run to see the way back, and a CrashRecord placed in the access shows what is written
 * down while the change is in force. The DnsText tests need no fixture: they pass strings to the
 * parsing and rewriting functions and compare what comes back.
 */
#include "vpn/in_process/system/dns.h"

#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/log_capture.h"

#include <gtest/gtest.h>

namespace qirv::vpn::in_process {
namespace {

using testing::FakeRunner;
using testing::LogCapture;
using testing::output;
using Lines = std::vector<std::string>;

// Takes only texts that parse_ip accepts, as value() is called without a check.
std::vector<text::IpAddress> ips(std::initializer_list<const char*> texts) {
    std::vector<text::IpAddress> out;
    for (const char* t : texts) out.push_back(text::parse_ip(t).value());
    return out;
}

// The runner is shared between the fixture and access, so what the code under test runs can be
// read from runner. gtest builds a new fixture for each test, so no command, answer or listing
// count passes from one test to the next.
class WindowsDns : public ::testing::Test {
protected:
    // The lambda holds its own copy of the adapters but reaches the counter through this, so it
    // must not be called after the test has ended. Each call adds one to listed, which lets a test
    // prove that the adapters were not asked for.
    AdapterLister lister(std::vector<DnsAdapter> adapters) {
        return [this, adapters] {
            ++listed;
            return Result<std::vector<DnsAdapter>>(adapters);
        };
    }
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    // Must stay below runner: members are initialised in the order of their declaration, and
    // fake_steps needs the finished runner.
    SystemAccess access = testing::fake_steps(runner);
    int listed = 0;
};

TEST_F(WindowsDns, EveryAdapterGetsAllServersAndGoesBackAsItWas) {
    LogCapture logs;
    auto undo = apply_windows_dns(ips({"10.64.0.1", "10.64.0.2", "10.64.0.3"}),
                                  lister({{"Ethernet", {}}, {"Wi-Fi 2", {"1.1.1.1", "9.9.9.9"}}}), access);
    ASSERT_TRUE(undo.has_value());
    // The first server goes in with set, which replaces the adapter's list, and the later ones
    // with add at index 2 and 3, so the order given stays the order of preference. Three servers
    // on two adapters make six commands, and one adapter is finished before the next begins.
    EXPECT_EQ(runner->take(), (Lines{
                                  "netsh interface ipv4 set dnsservers name=Ethernet static 10.64.0.1 primary",
                                  "netsh interface ipv4 add dnsservers name=Ethernet 10.64.0.2 index=2",
                                  "netsh interface ipv4 add dnsservers name=Ethernet 10.64.0.3 index=3",
                                  "netsh interface ipv4 set dnsservers name=Wi-Fi 2 static 10.64.0.1 primary",
                                  "netsh interface ipv4 add dnsservers name=Wi-Fi 2 10.64.0.2 index=2",
                                  "netsh interface ipv4 add dnsservers name=Wi-Fi 2 10.64.0.3 index=3",
                              }));
    undo->run();
    // The take() above emptied the list, so these commands come from the undo alone.
    EXPECT_EQ(runner->take(), (Lines{
                                  "netsh interface ipv4 set dnsservers name=Ethernet dhcp",
                                  "netsh interface ipv4 set dnsservers name=Wi-Fi 2 static 1.1.1.1 primary",
                                  "netsh interface ipv4 add dnsservers name=Wi-Fi 2 9.9.9.9 index=2",
                              }));
    // The whole list of messages is compared, so an extra line from the change or from the way
    // back would fail the test too.
    EXPECT_EQ(logs.messages(),
              (Lines{"INFO  VPN: Windows DNS — adapters=[\"Ethernet\", \"Wi-Fi 2\"] dns=[\"10.64.0.1\", \"10.64.0.2\", "
                     "\"10.64.0.3\"]",
                     "INFO  VPN: Windows DNS restored to the earlier servers (DHCP where it was)"}));
}

// If the process died after the first netsh and before the record was written, nothing would tell
// the next run what to put back. Watch stands in front of the fake runner and notes the size of
// the record at the first command, which proves the order of the two steps.
TEST_F(WindowsDns, TheWayBackIsRecordedBeforeAnyAdapterChanges) {
    auto record = std::make_shared<CrashRecord>();
    access.record = record;
    // The record as it stood when the first netsh ran.
    std::size_t recorded_at_first = 0;
    // Taken before access.runner is replaced, so that Watch passes commands on to the fake runner
    // and not to itself.
    auto inner = access.runner;
    struct Watch final : platform::ProcessRunner {
        std::shared_ptr<platform::ProcessRunner> inner;
        std::shared_ptr<CrashRecord> record;
        std::size_t* seen;
        Result<platform::ProcessOutput> run(const platform::ProcessCommand& c) override {
            // Stores the number of entries plus one, so that zero can mean that no command has run
            // yet. With one entry in the record the first command stores 2, and later commands
            // find a value other than zero and leave it. Had netsh run before the record was
            // written, the value would be 1.
            if (*seen == 0) *seen = record->entries().size() + 1;
            return inner->run(c);
        }
    };
    auto watch = std::make_shared<Watch>();
    watch->inner = inner;
    watch->record = record;
    // A plain pointer to a local variable, valid because every command of this test runs before
    // the test body returns.
    watch->seen = &recorded_at_first;
    access.runner = watch;
    auto undo = apply_windows_dns(ips({"10.64.0.1"}), lister({{"Ethernet", {}}, {"Wi-Fi 2", {"1.1.1.1"}}}), access);
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(recorded_at_first, 2u);  // one entry already there
    auto entries = record->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.kind, "dns");
    // One entry covers both adapters and holds complete commands, so running them needs no
    // knowledge of the earlier servers. The last member is the text for standard input, and netsh
    // gets none.
    EXPECT_EQ(entries[0].second.commands,
              (std::vector<RecordedCommand>{
                  {"netsh", {"interface", "ipv4", "set", "dnsservers", "name=Ethernet", "dhcp"}, std::nullopt},
                  {"netsh", {"interface", "ipv4", "set", "dnsservers", "name=Wi-Fi 2", "static", "1.1.1.1", "primary"},
                   std::nullopt}}));
    undo->run();
    // An entry that stayed after the undo would describe a change that is no longer in force.
    EXPECT_TRUE(record->entries().empty());
}

TEST_F(WindowsDns, OnlyIPv4ServersAreSetAndTheNameIsOneArgument) {
    auto undo = apply_windows_dns(ips({"fd00::53", "10.64.0.1"}), lister({{"Local Area Connection* 12", {}}}), access);
    ASSERT_TRUE(undo.has_value());
    auto trace = runner->take();
    EXPECT_EQ(trace,
              (Lines{"netsh interface ipv4 set dnsservers name=Local Area Connection* 12 static 10.64.0.1 primary"}));
}

// Ethernet's servers equal the tunnel's whole list, so they count as left over and the way back is
// DHCP. Wi-Fi has only the first of the two, which is not the same list, so it is put back as a
// static setting. A rule that looked at single addresses would send Wi-Fi to DHCP as well and lose
// that setting.
TEST_F(WindowsDns, TunnelServersLeftByAnEarlierRunGoBackToDhcp) {
    auto undo = apply_windows_dns(ips({"10.64.0.1", "10.64.0.2"}),
                                  lister({{"Ethernet", {"10.64.0.1", "10.64.0.2"}}, {"Wi-Fi", {"10.64.0.1"}}}), access);
    ASSERT_TRUE(undo.has_value());
    // Drops the commands of the change itself, so that the next take() shows only the way back.
    runner->take();
    undo->run();
    EXPECT_EQ(runner->take(), (Lines{"netsh interface ipv4 set dnsservers name=Ethernet dhcp",
                                     "netsh interface ipv4 set dnsservers name=Wi-Fi static 10.64.0.1 primary"}));
}

TEST_F(WindowsDns, NothingToDoChangesNothing) {
    LogCapture logs;
    EXPECT_FALSE(apply_windows_dns({}, lister({{"Ethernet", {}}}), access).has_value());
    // Read before the IPv6 call below, so it speaks for the empty server list only: without
    // servers the adapters are not even listed.
    EXPECT_EQ(listed, 0);
    // IPv6 servers only: nothing is changed and nothing said.
    EXPECT_FALSE(apply_windows_dns(ips({"fd00::53"}), lister({{"Ethernet", {}}}), access).has_value());
    EXPECT_TRUE(runner->take().empty());
    EXPECT_TRUE(logs.messages().empty());
}

// There are two ways to end up without an adapter: the list holds nothing but the loopback
// interface, here with its name in capitals, or the listing itself fails. Both give one warning,
// no undo and no netsh command. The text of the lister's error is carried into the warning, so the
// cause reaches the log.
TEST_F(WindowsDns, NoAdapterIsAWarning) {
    LogCapture logs;
    EXPECT_FALSE(
        apply_windows_dns(ips({"10.64.0.1"}), lister({{"LOOPBACK Pseudo-Interface 1", {}}}), access).has_value());
    AdapterLister broken = [] { return Result<std::vector<DnsAdapter>>(err("GetAdaptersAddresses failed: 8")); };
    EXPECT_FALSE(apply_windows_dns(ips({"10.64.0.1"}), broken, access).has_value());
    EXPECT_TRUE(runner->take().empty());
    EXPECT_EQ(logs.messages(),
              (Lines{"WARN  VPN: no connected network adapter found; DNS is not overridden",
                     "WARN  VPN: could not list the network adapters (GetAdaptersAddresses failed: 8); DNS is not "
                     "overridden"}));
}

// A's netsh exits with code 1, and B's gives an error in place of an output. C must still get its
// command, or one broken adapter would keep the others on the tunnel's servers.
TEST_F(WindowsDns, RestoreGoesOnAfterFailures) {
    // The error text is logged without the blanks and the line break around it, as "Element not
    // found."
    runner->answer("netsh interface ipv4 set dnsservers name=A dhcp", output("", 1, "  Element not found.  \r\n"));
    runner->fail("netsh interface ipv4 set dnsservers name=B", "`netsh ...` timed out after 15000 ms");
    LogCapture logs;
    restore_windows_dns({{"A", {}}, {"B", {}}, {"C", {}}}, access);
    EXPECT_EQ(runner->take(), (Lines{"netsh interface ipv4 set dnsservers name=A dhcp",
                                     "netsh interface ipv4 set dnsservers name=B dhcp",
                                     "netsh interface ipv4 set dnsservers name=C dhcp"}));
    // The closing message speaks of DHCP alone because no adapter here had servers of its own.
    // With the static servers of Wi-Fi 2 in the first test it speaks of the earlier servers.
    EXPECT_EQ(logs.messages(),
              (Lines{"WARN  VPN: `netsh interface ipv4 set dnsservers name=A dhcp` exited exit code: 1: Element not found.",
                     "WARN  VPN: `netsh ...` timed out after 15000 ms", "INFO  VPN: Windows DNS restored to DHCP"}));
}

// quoted_list puts each item in quotes and a backslash before a quote or backslash inside it, so a
// name that contains either cannot blur where an item ends. parse_name_server_value takes commas
// and blanks alike as separators and drops empty pieces.
TEST(DnsText, QuotedListAndRegistryServers) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"a \"b\"", "c\\d"}), "[\"a \\\"b\\\"\", \"c\\\\d\"]");
    EXPECT_EQ(parse_name_server_value("1.1.1.1,8.8.8.8"), (Lines{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(parse_name_server_value(" 1.1.1.1  8.8.4.4 ,"), (Lines{"1.1.1.1", "8.8.4.4"}));
    // The length is given because a string built from the bare literal would stop at the NUL and
    // be empty. A value that is a lone NUL must give no server.
    EXPECT_EQ(parse_name_server_value(std::string("\0", 1)), Lines{});
    // IPv6 addresses and texts that are no address are both dropped.
    EXPECT_EQ(parse_name_server_value("fd00::1,bogus,10.0.0.1"), (Lines{"10.0.0.1"}));
}

// The new lines stand where the first nameserver line was, the other nameserver lines go, and the
// rest keeps its order. Without such a line the new ones are appended, after a line break if the
// last line lacks one, as in "search lan". In the last case a line counts with blanks before the
// word, a tab after it or a CR at its end, while a comment and the word nameservers do not.
TEST(DnsText, ResolvConfNameServersAreReplacedInPlace) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"# generated\nsearch lan\nnameserver 192.168.1.1\nnameserver fd00::1\noptions edns0\n",
         "# generated\nsearch lan\nnameserver 10.64.0.1\nnameserver 10.64.0.2\noptions edns0\n"},
        {"search lan\n", "search lan\nnameserver 10.64.0.1\nnameserver 10.64.0.2\n"},
        {"search lan", "search lan\nnameserver 10.64.0.1\nnameserver 10.64.0.2\n"},
        {"", "nameserver 10.64.0.1\nnameserver 10.64.0.2\n"},
        {"  nameserver\t1.1.1.1\r\n# nameserver 8.8.8.8\nnameservers x\nnameserver 9.9.9.9",
         "nameserver 10.64.0.1\nnameserver 10.64.0.2\n# nameserver 8.8.8.8\nnameservers x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_resolv_conf(c.in, {"10.64.0.1", "10.64.0.2"}), c.out) << c.in;
}

// The resolver reads three name servers; a fourth line would be ignored.
TEST(DnsText, ResolvConfTakesThreeNameServers) {
    EXPECT_EQ(rewrite_resolv_conf("nameserver 1.1.1.1\n", {"10.64.0.1", "10.64.0.2", "10.64.0.3", "10.64.0.4"}),
              "nameserver 10.64.0.1\nnameserver 10.64.0.2\nnameserver 10.64.0.3\n");
}

// The tunnel's domains go into one search line where the file's first
// search or domain line was (the resolver takes the last of them), the
// file's own (its last line's) after them, each once whatever its letter
// case or trailing dot, as many as the resolver reads. Without any domain of
// the tunnel's the file's lines stay as they are.
TEST(DnsText, ResolvConfSearchLine) {
    // The lengths are built to meet the limit exactly: 50 + 1 + 49 is 100, and ".a" makes it 102.
    // The list of a, b and fits is then 102 + 1 + 102 + 1 + 49 = 255 characters, blanks included.
    // The dots keep each label within the 63 characters that DNS allows.
    const std::string hundred = std::string(50, 'h') + "." + std::string(49, 'h');
    const std::string a = hundred + ".a", b = hundred + ".b";  // 102 characters each
    const std::string fits = std::string(47, 'c') + ".x";      // 49: the list is 255 characters
    const std::string over = std::string(48, 'c') + ".x";      // 50: it would be 256
    // A domain that would carry the list past the limit is skipped, and the ones after it are
    // still tried: in "not 256" the third is left out and d.x goes in, as 205 + 1 + 3 = 209. Of
    // seven domains six are kept, and the file's lan, which comes last, is dropped with the
    // seventh. Of two spellings the first one met stays, so "corp.example." keeps its dot and the
    // file's "corp.example" goes.
    const struct {
        const char* name;
        const char* in;
        Lines domains;
        std::string out;
    } cases[] = {
        {"none in the file", "nameserver 1.1.1.1\n", {"corp.example"},
         "nameserver 10.64.0.1\nsearch corp.example\n"},
        {"none in a file without a last line break", "options edns0", {"corp.example"},
         "options edns0\nnameserver 10.64.0.1\nsearch corp.example\n"},
        {"the last line is the file's own", "domain home.lan\nnameserver 1.1.1.1\nsearch a.lan b.lan\n",
         {"corp.example", "eng.corp.example"},
         "search corp.example eng.corp.example a.lan b.lan\nnameserver 10.64.0.1\n"},
        {"each once", "search Corp.Example lan\n", {"corp.example", "CORP.example"},
         "search corp.example lan\nnameserver 10.64.0.1\n"},
        {"a fully qualified one as it is, once", "search corp.example lan.\n", {"corp.example.", "lan"},
         "search corp.example. lan\nnameserver 10.64.0.1\n"},
        {"six domains", "search lan\n", {"1.ex", "2.ex", "3.ex", "4.ex", "5.ex", "6.ex", "7.ex"},
         "search 1.ex 2.ex 3.ex 4.ex 5.ex 6.ex\nnameserver 10.64.0.1\n"},
        {"255 characters", "", {a, b, fits}, "nameserver 10.64.0.1\nsearch " + a + " " + b + " " + fits + "\n"},
        {"not 256", "", {a, b, over, "d.x"}, "nameserver 10.64.0.1\nsearch " + a + " " + b + " d.x\n"},
        {"no domains", "search lan\n", {}, "search lan\nnameserver 10.64.0.1\n"},
    };
    // A file without a search or domain line gets the search line at the end, after the name
    // server, even when the name server line was itself just appended, as for "options edns0".
    for (const auto& c : cases) EXPECT_EQ(rewrite_resolv_conf(c.in, {"10.64.0.1"}, c.domains), c.out) << c.name;
}

// Under a lockdown of ours a lookup asks past a local stub: the upstream
// name servers the stub publishes, when resolv.conf names only the stub.
TEST(DnsText, NameServersPastALocalStub) {
    const char* stub = "# This is /run/systemd/resolve/stub-resolv.conf\nnameserver 127.0.0.53\noptions edns0 trust-ad\n"
                       "search lan\n";
    const char* published = "# This is /run/systemd/resolve/resolv.conf managed by man:systemd-resolved(8).\n"
                            "nameserver 198.18.0.53\nnameserver 2001:db8::53\nsearch lan\n";
    const struct {
        const char* name;
        const char* resolv_conf;
        const char* published;
        Lines asked;
    } cases[] = {
        {"systemd's stub", stub, published, {"198.18.0.53", "2001:db8::53"}},
        {"no published file", stub, "", {}},
        {"the published file names only this machine", stub, "nameserver 127.0.0.1\nnameserver ::1\n", {}},
        {"this machine's among the published are left out", stub,
         "nameserver 127.0.0.53\nnameserver 0.0.0.0\nnameserver 198.18.0.53\n", {"198.18.0.53"}},
        {"IPv6 loopback stub", "nameserver ::1\n", published, {"198.18.0.53", "2001:db8::53"}},
        {"unspecified is this machine too", "nameserver 0.0.0.0\nnameserver 127.0.0.1\n", published,
         {"198.18.0.53", "2001:db8::53"}},
        {"resolv.conf names a server elsewhere", "nameserver 198.18.0.1\n", published, {}},
        {"resolv.conf names a stub and a server elsewhere", "nameserver 127.0.0.53\nnameserver 192.0.2.1\n",
         published, {}},
        {"resolv.conf names no name server", "search lan\n", published, {}},
        {"no resolv.conf", "", published, {}},
        {"comments and junk in the published file", stub,
         "#nameserver 192.0.2.9\n; nameserver 192.0.2.8\nnameserver\nnameserver not-an-address\n"
         "nameserver 198.18.0.53 # the first\n\t nameserver\t192.0.2.7\r\nnameserver fe80::1%eth0\n"
         "nameserver 192.0.2.300\nnameservers 192.0.2.6\nNAMESERVER 192.0.2.5\n\xff\xfe junk\n",
         {"198.18.0.53", "192.0.2.7"}},
        {"comments and junk in resolv.conf", "# nameserver 192.0.2.1\nnameserver 127.0.0.53\nnameserver junk\n",
         published, {"198.18.0.53", "2001:db8::53"}},
        {"each once, as many as the resolver reads", stub,
         "nameserver 192.0.2.1\nnameserver 192.0.2.1\nnameserver 2001:DB8::2\nnameserver 192.0.2.3\n"
         "nameserver 192.0.2.4\n",
         {"192.0.2.1", "2001:db8::2", "192.0.2.3"}},
    };
    for (const auto& c : cases) {
        Lines asked;
        for (const auto& ip : name_servers_past_stub(c.resolv_conf, c.published)) asked.push_back(ip.to_string());
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
