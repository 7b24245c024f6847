// The OpenConnect pieces that need no program: the gateway check, the split
// variables, the probe's pin, the run's command line and options file.

#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/external/openconnect/openconnect.h"
#include "vpn/in_process/prefixes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Env = std::vector<std::pair<std::string, std::string>>;

// The reconnect-timeout of the default connect time-out.
constexpr std::chrono::seconds BOUND = 60s;

// Each refused row has exactly one bad field, so the message shows which check caught it; which of
// two bad fields would be named first is left open. The ports sit on the edges of the range: 1 and
// 65535 pass, 0 and 65536 do not. A server that begins with a dash matters because openconnect
// would read such an argument as an option.
TEST(OpenConnectAddress, ServerAndPortAreCheckedBeforeAnyCommandLine) {
    struct Case {
        std::string server, port;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"vpn.example.com", "443", ""},
        {"a-b.c-d", "1", ""},
        {"192.0.2.1", "65535", ""},
        {"2001:db8::1", "8443", ""},
        {"-oProxyCommand=x", "443", "invalid OpenConnect server '-oProxyCommand=x'"},
        {"vpn example", "443", "invalid OpenConnect server 'vpn example'"},
        {"vpn.example/evil", "443", "invalid OpenConnect server 'vpn.example/evil'"},
        {"", "443", "invalid OpenConnect server ''"},
        {"vpn.example", "0", "invalid OpenConnect port '0'"},
        {"vpn.example", "65536", "invalid OpenConnect port '65536'"},
        {"vpn.example", "+443", "invalid OpenConnect port '+443'"},
        {"vpn.example", "", "invalid OpenConnect port ''"},
        {"vpn.example", "44 3", "invalid OpenConnect port '44 3'"},
    };
    for (const auto& c : cases) {
        auto r = check_openconnect_address(OpenConnectConfig{c.server, c.port, "u", "p"});
        // A non-empty error text means a refusal is expected. If the check accepts such a row, the
        // left side becomes an empty string and the comparison fails, so the error of a success is
        // not read.
        if (c.error.empty())
            EXPECT_TRUE(r) << c.server << " " << c.port;
        else
            EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    }
    // An IPv6 server goes into brackets so that the port's colon can be told from those of the
    // address, while a name is joined to the port as it is.
    EXPECT_EQ(openconnect_gateway(OpenConnectConfig{"vpn.example", "443", "", ""}), "vpn.example:443");
    EXPECT_EQ(openconnect_gateway(OpenConnectConfig{"2001:db8::1", "443", "", ""}), "[2001:db8::1]:443");
    // openconnect_port is looser than the check above: it reads "+8443" as 8443 and falls back to
    // 443 for "x", where check_openconnect_address refuses a port with a sign. Getting a number
    // from it does not show that the configured port was valid.
    EXPECT_EQ(openconnect_port("+8443"), 8443);
    EXPECT_EQ(openconnect_port("x"), 443);
}

// The variables are compared as an ordered list, so a change of order fails here too. A family's
// networks are numbered from 0 and their count follows them. IPv4 networks carry both a prefix
// length and a dotted mask, IPv6 networks the length alone.
TEST(OpenConnectSplit, VariablesByMode) {
    struct Case {
        const char* what;
        SplitPlan plan;
        Env env;
        std::vector<std::string> log;
    };
    // tunnel_by_default picks the mode: false makes an include plan, which reads the tunnel lists,
    // and the default makes an exclude plan, which reads the bypass lists.
    SplitPlan include_empty;
    include_empty.tunnel_by_default = false;
    SplitPlan exclude_empty;
    SplitPlan exclude;
    exclude.bypass_v4 = testing::prefixes({"10.1.2.3/8", "192.168.0.0/16"});
    SplitPlan include;
    include.tunnel_by_default = false;
    include.tunnel_v4 = testing::prefixes({"10.0.0.0/8", "172.16.5.0/12"});
    include.tunnel_v6 = testing::prefixes({"fd00::1/64"});
    // The two empty plans differ: an include plan without networks still sets CISCO_SPLIT_INC to 0
    // and logs its mode, while an exclude plan without networks sets no variable and logs nothing.
    // The bytes \xe2\x80\x94 are a dash in UTF-8, and the messages are compared byte for byte.
    const std::vector<Case> cases = {
        {"include, nothing", include_empty, {{"CISCO_SPLIT_INC", "0"}},
         {"INFO  VPN(occ): split include mode \xe2\x80\x94 0 v4 / 0 v6 tunnel net(s)"}},
        {"exclude, nothing", exclude_empty, {}, {}},
        {"exclude",
         exclude,
         {{"CISCO_SPLIT_EXC_0_ADDR", "10.0.0.0"}, {"CISCO_SPLIT_EXC_0_MASKLEN", "8"}, {"CISCO_SPLIT_EXC_0_MASK", "255.0.0.0"},
          {"CISCO_SPLIT_EXC_1_ADDR", "192.168.0.0"}, {"CISCO_SPLIT_EXC_1_MASKLEN", "16"},
          {"CISCO_SPLIT_EXC_1_MASK", "255.255.0.0"}, {"CISCO_SPLIT_EXC", "2"}},
         {"INFO  VPN(occ): split exclude mode \xe2\x80\x94 2 v4 / 0 v6 bypass net(s)"}},
        {"include",
         include,
         {{"CISCO_SPLIT_INC_0_ADDR", "10.0.0.0"}, {"CISCO_SPLIT_INC_0_MASKLEN", "8"}, {"CISCO_SPLIT_INC_0_MASK", "255.0.0.0"},
          {"CISCO_SPLIT_INC_1_ADDR", "172.16.0.0"}, {"CISCO_SPLIT_INC_1_MASKLEN", "12"},
          {"CISCO_SPLIT_INC_1_MASK", "255.240.0.0"}, {"CISCO_SPLIT_INC", "2"},
          {"CISCO_IPV6_SPLIT_INC_0_ADDR", "fd00::"}, {"CISCO_IPV6_SPLIT_INC_0_MASKLEN", "64"}, {"CISCO_IPV6_SPLIT_INC", "1"}},
         {"INFO  VPN(occ): split include mode \xe2\x80\x94 2 v4 / 1 v6 tunnel net(s)"}},
    };
    for (const auto& c : cases) {
        // The capture and the command are made anew for each row. Shared ones would still hold the
        // messages and variables of earlier rows, and the exact comparisons below would fail.
        LogCapture log;
        platform::ChildCommand command;
        openconnect_split_env(command, c.plan);
        EXPECT_EQ(command.env, c.env) << c.what;
        EXPECT_EQ(log.messages(), c.log) << c.what;
    }
}

// The pin is the first blank-separated word that begins with the lower-case prefix and has
// something left after it once closing punctuation is cut off. So abc=". gives abc=, with the =
// kept as part of the pin, and a word that holds just the prefix and a quote gives nothing. A word
// that opens with a bracket is not searched for a prefix further in.
TEST(OpenConnectProbe, PinFromOutput) {
    struct Case {
        std::string output;
        std::optional<std::string> pin;
    };
    const std::vector<Case> cases = {
        {"None of the 1 fingerprint(s) specified via --servercert match server's certificate: "
         "pin-sha256:gjGVdSxaG7q36CdRmB2137m5jINbskvNECyoLTJoc90=\n",
         "pin-sha256:gjGVdSxaG7q36CdRmB2137m5jINbskvNECyoLTJoc90="},
        {"pin-sha256: first has nothing, then --servercert pin-sha256:abc=\".\n", "pin-sha256:abc="},
        {"(pin-sha256:xyz),'", std::nullopt},  // does not begin with the prefix
        {"use --servercert pin-sha256:q1w2'),.\n", "pin-sha256:q1w2"},
        {"PIN-SHA256:abc pin-sha256:\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_probe_pin(c.output), c.pin) << c.output;
}

TEST(OpenConnectCommand, OnlyTheOptionsFileByItsNameAndTheGateway) {
    // The arguments hold neither the user nor the pin; those go into the options file. Its name is
    // relative, so openconnect looks for it in the directory it is started in.
    EXPECT_EQ(openconnect_run_args("vpn.example:443"),
              (std::vector<std::string>{"--config=openconnect.conf", "vpn.example:443"}));
    auto probe = probe_command("/usr/sbin/openconnect", "vpn.example:443");
    // The probe hands openconnect a pin that the gateway's certificate is not meant to match,
    // because openconnect then prints the real one in its complaint, which parse_probe_pin reads.
    EXPECT_EQ(probe.args, (std::vector<std::string>{"--protocol=anyconnect", "vpn.example:443", "--servercert",
                                                    std::string(PLACEHOLDER_PIN), "--allow-insecure-crypto",
                                                    "--non-inter"}));
    // The probe ends at the certificate, before any password is asked for, so it needs no pipe to
    // standard input.
    EXPECT_FALSE(probe.stdin_pipe);
    // The prefix "pin-sha256:" has 11 characters, and a SHA-256 digest of 32 bytes is 43 base64
    // digits and one = sign. The placeholder must have the length of a real pin.
    EXPECT_EQ(PLACEHOLDER_PIN.size(), 11u + 43u + 1u);
}

TEST(OpenConnectCommand, ANamedServerIsProbedAtEachAddressTheDaemonFound) {
    const auto v6 = text::parse_ip("2001:db8::3").value();
    const auto a = text::IpAddress::v4(203, 0, 113, 3);
    const auto b = text::IpAddress::v4(203, 0, 113, 4);
    FoundServers found;
    // Lookups are kept by name and port together: vpn.example has three different addresses under
    // 8443, two of them listed twice, and one under 443. An entry with an empty list and a name
    // without an entry both end in the same "could not resolve" error.
    found.names = {{{"vpn.example", 8443}, {v6, a, v6, b, a}},
                   {{"vpn.example", 443}, {b}},
                   {{"gone.example", 443}, {}}};
    struct Case {
        const char* name;
        OpenConnectConfig config;
        // The second half is the value of openconnect's resolve option. It is empty for a server
        // given as an address, where there is no name to resolve.
        std::vector<std::pair<text::IpAddress, std::optional<std::string>>> targets;
        std::string error;
    };
    const std::vector<Case> cases = {
        // In the order found, each once; openconnect splits at the first
        // colon, so an IPv6 address needs no brackets.
        {"order_found",
         {"vpn.example", "8443", "u", "p"},
         {{v6, "vpn.example:2001:db8::3"}, {a, "vpn.example:203.0.113.3"}, {b, "vpn.example:203.0.113.4"}},
         ""},
        {"port_of_its_own", {"vpn.example", "443", "u", "p"}, {{b, "vpn.example:203.0.113.4"}}, ""},
        {"address_needs_none", {"192.0.2.5", "443", "u", "p"}, {{text::IpAddress::v4(192, 0, 2, 5), std::nullopt}}, ""},
        {"ipv6_address_needs_none",
         {"2001:db8::5", "443", "u", "p"},
         {{text::parse_ip("2001:db8::5").value(), std::nullopt}},
         ""},
        {"nothing_found", {"gone.example", "443", "u", "p"}, {}, "could not resolve gone.example"},
        {"not_looked_up", {"other.example", "443", "u", "p"}, {}, "could not resolve other.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto targets = openconnect_probe_targets(c.config, found);
        if (!c.error.empty()) {
            ASSERT_FALSE(targets);
            EXPECT_EQ(targets.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(targets) << targets.error().message;
        std::vector<std::pair<text::IpAddress, std::optional<std::string>>> got;
        // The targets are flattened into pairs so that one comparison covers the order, the
        // dropped duplicates and the resolve value together.
        for (const auto& t : *targets) got.emplace_back(t.address, t.resolve);
        EXPECT_EQ(got, c.targets);
    }

    // The probe and the run's options file both carry it; the host name
    // stays the gateway, for TLS.
    auto probe = probe_command("/usr/sbin/openconnect", "vpn.example:8443", "vpn.example:2001:db8::3");
    // The resolve option comes after the arguments that a probe without an address has, and those
    // stay unchanged.
    EXPECT_EQ(probe.args, (std::vector<std::string>{"--protocol=anyconnect", "vpn.example:8443", "--servercert",
                                                    std::string(PLACEHOLDER_PIN), "--allow-insecure-crypto",
                                                    "--non-inter", "--resolve=vpn.example:2001:db8::3"}));
    auto options = openconnect_options_text("alice", "pin-sha256:abc=", BOUND,
                                            {"interface=qirv-occ0", "resolve=vpn.example:2001:db8::3"});
    ASSERT_TRUE(options) << options.error().message;
    // The line breaks in the searched text make it match whole lines, and they tie the resolve
    // line to the place right before the pin.
    EXPECT_NE(options->find("\nresolve=vpn.example:2001:db8::3\nservercert=pin-sha256:abc=\n"), std::string::npos)
        << *options;
}

TEST(OpenConnectProbe, WhyAnAddressGaveNoPin) {
    // Our own texts with the server as configured; openconnect's reason only
    // as connect_failure_reason reads it, never its words.
    const ServerName named{"vpn.test", 443};
    struct Case {
        const char* name;
        ServerName server;
        std::string output;
        std::string failure;
    };
    // The reason comes from the last line that names an address and a reason, so the "Failed to
    // connect to host" line after it in the first row does not hide "connection refused". A line
    // may end in a carriage return or lack its line break. A reason that is well formed but
    // unknown is dropped and the failure kept; one with markup in it makes the line count for
    // nothing.
    const std::vector<Case> cases = {
        {"refused", named,
         "POST https://vpn.test/\nFailed to connect to 192.0.2.1:443: Connection refused\n"
         "Failed to connect to host vpn.test\nFailed to open HTTPS connection to vpn.test\n",
         "could not connect to vpn.test:443: connection refused"},
        {"reset", named, "Failed to connect to 192.0.2.1:443: Connection reset by peer\r\n",
         "could not connect to vpn.test:443: connection reset"},
        {"network_unreachable", named, "Failed to connect to [2001:db8::1]:443: Network is unreachable\n",
         "could not connect to vpn.test:443: network unreachable"},
        {"no_route", named, "Failed to connect to 192.0.2.1:443: No route to host",
         "could not connect to vpn.test:443: no route to host"},
        {"timed_out", named, "Failed to connect to 192.0.2.1:443: Connection timed out\n",
         "could not connect to vpn.test:443: timed out"},
        {"reason_not_ours", named, "Failed to connect to 192.0.2.1:443: Protocol not available\n",
         "could not connect to vpn.test:443"},
        {"the_last_line_counts", named,
         "Failed to connect to 192.0.2.1:443: Connection refused\nFailed to connect to 192.0.2.2:443: No route to host\n",
         "could not connect to vpn.test:443: no route to host"},
        {"ipv6_literal", {"2001:db8::7", 443}, "Failed to connect to [2001:db8::7]:443: Connection refused\n",
         "could not connect to [2001:db8::7]:443: connection refused"},
        // Reached, but no pin: nothing says the address was not reached.
        {"tls_failed", named,
         "Connected to 192.0.2.1:443\nSSL connection failure: Error in the pull function.\n"
         "Failed to open HTTPS connection to vpn.test\n",
         std::string(NO_PIN_IN_PROBE)},
        {"nothing", named, "", std::string(NO_PIN_IN_PROBE)},
        // A line only worded like openconnect's is no failure of a connect.
        {"not_a_whole_line", named, "banner: Failed to connect to 192.0.2.1:443: Connection refused\n",
         std::string(NO_PIN_IN_PROBE)},
        {"server_words", named, "Failed to connect to 192.0.2.1:443: <b>call us</b>\n", std::string(NO_PIN_IN_PROBE)},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_failure(c.output, c.server), c.failure) << c.name;
}

TEST(OpenConnectCommand, OptionsFileHoldsEveryOptionAPinLast) {
    // The lines that are the same for any run, in the order in which they are written; the timeout
    // is BOUND, 60 seconds. The whole text is compared, so an added or moved option fails here.
    const std::string every = "protocol=anyconnect\nuser=alice\npasswd-on-stdin\nnon-inter\nallow-insecure-crypto\n"
                              "no-dtls\nreconnect-timeout=60\n";
    auto plain = openconnect_options_text("alice", "pin-sha256:abc=", BOUND);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, every + "servercert=pin-sha256:abc=\n");
    // Extra options go between the fixed ones and the pin, in the order given, with blanks and
    // quotes in a value left alone.
    auto extra = openconnect_options_text("alice", "pin-sha256:abc=", BOUND,
                                          {"interface=qirv-occ0", "script=/bin/sh './connect-script'"});
    ASSERT_TRUE(extra) << extra.error().message;
    EXPECT_EQ(*extra, every + "interface=qirv-occ0\nscript=/bin/sh './connect-script'\nservercert=pin-sha256:abc=\n");
    // A connect time-out of 0 is raised to the least reconnect-timeout, 10 seconds, rather than
    // written as 0.
    auto shortest = openconnect_options_text("alice", "pin-sha256:abc=", openconnect_reconnect_timeout(0s));
    ASSERT_TRUE(shortest) << shortest.error().message;
    EXPECT_NE(shortest->find("\nreconnect-timeout=10\n"), std::string::npos) << *shortest;
    // openconnect takes the rest of the line as the value, as it is.
    auto kept = openconnect_options_text("a b=c #d \xc3\xa9 ", "pin-sha256:abc=", BOUND);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_NE(kept->find("\nuser=a b=c #d \xc3\xa9 \n"), std::string::npos);
    // Another line the file could not carry is no option at all.
    auto bad_pin = openconnect_options_text("alice", "pin-sha256:abc=\nscript=/tmp/x", BOUND);
    ASSERT_FALSE(bad_pin);
    EXPECT_EQ(bad_pin.error().message, "invalid OpenConnect option");
}

TEST(OpenConnectCommand, UserNamesTheFileCannotCarryAreRefused) {
    // A line break would start an option of the name's choosing; openconnect
    // drops blanks before a value and one carriage return at a line's end.
    const std::vector<std::string> refused = {
        "",        "alice\nscript=/tmp/x", "alice\r", "alice\rx", "\talice", " alice", "ali\x01" "ce",
        "alice\x7f", std::string("al\0ice", 6), "\xff\xfe",
    };
    // Every name goes through the check and through the writer of the file, which must refuse it
    // by itself even if a caller has skipped the check.
    for (const auto& name : refused) {
        auto checked = check_openconnect_user(name);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error().message, "invalid OpenConnect user name") << name;
        auto text = openconnect_options_text(name, "pin-sha256:abc=", BOUND);
        ASSERT_FALSE(text) << name;
        EXPECT_EQ(text.error().message, "invalid OpenConnect user name") << name;
    }
    // These look odd but survive the file: a blank at the end, unlike one at the start, is kept,
    // and a # or = at the start of the value has no meaning there. Letters beyond ASCII pass as
    // valid UTF-8, while the broken bytes \xff\xfe above do not.
    for (const std::string name : {"alice", "alice ", "=alice", "al ice", "#alice", "\xc3\xa9mile", "DOMAIN\\alice"})
        EXPECT_TRUE(check_openconnect_user(name)) << name;
}

// openconnect tries at once, then after sleeps of 10, 20, 30 ... s (100 s at
// the most), and gives up after the try at which they reach its time-out:
// with 30 s it tried at 0, 10 and 30 s and ended (openconnect 9.01 here).
TEST(OpenConnectReconnect, TheConnectTimeOutBoundsItAndTheSupervisorWaitsPastOpenConnectsLastTry) {
    struct Case {
        std::chrono::nanoseconds connect_timeout;
        std::chrono::seconds bound;  // reconnect-timeout
        std::chrono::seconds span;   // when openconnect gives up, after its first try
    };
    // The bound is the time-out rounded up to whole seconds, at least 10. The span is the first
    // sum of sleeps that reaches the bound: 10, 30, 60, 100, 150, 210, 280, 360, 450, 550, 650. So
    // 10500 ms gives 11 and then 30, 300 gives 360, and 551 gives 650 because the sleep stays at
    // 100 once it gets there.
    const Case cases[] = {
        {0s, 10s, 10s},          {3s, 10s, 10s},    {10s, 10s, 10s},   {10500ms, 11s, 30s},
        {30s, 30s, 30s},         {31s, 31s, 60s},   {60s, 60s, 60s},   {61s, 61s, 100s},
        {300s, 300s, 360s},      {550s, 550s, 550s}, {551s, 551s, 650s},
    };
    for (const auto& c : cases) {
        const auto bound = openconnect_reconnect_timeout(c.connect_timeout);
        EXPECT_EQ(bound, c.bound) << c.connect_timeout.count();
        // The span is worked out from the rounded bound, not from the time-out. It can be much
        // longer than the bound: with 31 the last try comes at 60, so a wait of just the bound
        // would end too early.
        EXPECT_EQ(openconnect_reconnect_span(bound), c.span) << bound.count();
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
