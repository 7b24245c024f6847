/*
 * Runs fixed texts through the WireGuard INI reader, the system's resolver and the choice between
 * config formats. The INI tests share a fixture that hands the reader a resolver answering from a
 * table; it also notes what it was asked, so a test can see whether a lookup took place. The table
 * has to be filled before the parse, because the endpoint is resolved during it. Failures are
 * compared by their text, so a change of wording in the reader shows up here.
 */
#include "vpn/parser.h"

#include <gtest/gtest.h>

#include <map>

namespace qirv::vpn {
namespace {

// Answers from a table; unknown hosts fail as the system would.
class FakeResolver final : public HostResolver {
public:
    // Keyed by host without the port. An empty list is a lookup that succeeds with no address,
    // which the reader reports differently from a host that is not in the table.
    std::map<std::string, std::vector<std::string>, std::less<>> answers;
    std::vector<std::string> asked;

    asio::awaitable<LookupResult> resolve(std::string host_port) override {
        // Noted before the split, so a malformed host:port is recorded too.
        asked.push_back(host_port);
        auto hp = split_host_port(host_port);
        if (!hp) co_return std::move(hp).error();
        auto it = answers.find(hp->host);
        if (it == answers.end()) co_return lookup_error(LookupFailure::NoSuchName);
        std::vector<text::SocketAddress> out;
        for (const auto& ip : it->second) out.push_back({*text::parse_ip(ip), hp->port});
        co_return out;
    }
};

// Nothing here can be left out: without either key or the endpoint the parse fails. The keys are
// placeholder words, which the reader takes as they stand.
const char* MINIMAL =
    "[Interface]\n"
    "PrivateKey = priv\n"
    "[Peer]\n"
    "PublicKey = pub\n"
    "Endpoint = 10.77.0.2:51820\n";

class WireGuardIni : public ::testing::Test {
protected:
    Result<WgConfig> parse(std::string_view text) { return parse_wireguard_ini(text, resolver); }
    // A parse that succeeds gives "ok", so a missing error shows up as a plain text mismatch.
    std::string error_of(std::string_view text) {
        auto r = parse(text);
        return r ? "ok" : r.error().message;
    }
    // GoogleTest builds a new fixture for each test, so answers and questions do not leak from one
    // test to the next.
    FakeResolver resolver;
};

TEST_F(WireGuardIni, MinimalTextLeavesListsEmptyAndOptionsAbsent) {
    auto r = parse(MINIMAL);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->private_key, "priv");
    EXPECT_EQ(r->peer.public_key, "pub");
    EXPECT_EQ(r->peer.endpoint.to_string(), "10.77.0.2:51820");
    EXPECT_TRUE(r->addresses.empty());
    EXPECT_TRUE(r->dns.empty());
    EXPECT_TRUE(r->peer.allowed_ips.empty());
    EXPECT_FALSE(r->mtu);
    EXPECT_FALSE(r->peer.preshared_key);
    EXPECT_FALSE(r->peer.persistent_keepalive);
    // An endpoint that is already an address and port is taken without asking the resolver.
    EXPECT_TRUE(resolver.asked.empty());
}

TEST_F(WireGuardIni, AFullProfileWithCommentsCaseAndCarriageReturns) {
    auto r = parse(
        "# downloaded profile\r\n"
        "[INTERFACE]\r\n"
        "privatekey=first\r\n"
        "PRIVATEKEY = second # the later one wins\r\n"
        "Address = 10.66.0.2/32, ,fd00::2/128\r\n"
        "Address = 10.66.0.3\r\n"
        "DNS = 10.0.0.53, resolver.example , fd00::53\r\n"
        "MTU = +1380\r\n"
        "Endpoint = 192.0.2.1:1\r\n"
        "[peer]\r\n"
        "PublicKey = PUBkey=\r\n"
        "PresharedKey = psk=\r\n"
        "allowedIPs = 0.0.0.0/0,::/0\r\n"
        "PersistentKeepalive = 25\r\n"
        "Endpoint = [fd77::2]:51820\r\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->private_key, "second");
    // Repeated Address lines add to the list, where a repeated PrivateKey replaces. The blank item
    // between the two commas is dropped.
    EXPECT_EQ(r->addresses, (std::vector<std::string>{"10.66.0.2/32", "fd00::2/128", "10.66.0.3"}));
    // Three items leave two: the host name resolver.example is skipped, neither looked up nor
    // treated as an error.
    ASSERT_EQ(r->dns.size(), 2u);
    EXPECT_EQ(r->dns[0].to_string(), "10.0.0.53");
    EXPECT_EQ(r->dns[1].to_string(), "fd00::53");
    EXPECT_EQ(r->mtu, std::optional<std::uint16_t>(1380));
    // The line is split at its first equals sign, so the one that ends the value stays, and the
    // value keeps its case though key names ignore it.
    EXPECT_EQ(r->peer.public_key, "PUBkey=");
    EXPECT_EQ(r->peer.preshared_key, std::optional<std::string>("psk="));
    EXPECT_EQ(r->peer.allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(r->peer.persistent_keepalive, std::optional<std::uint16_t>(25));
    // The [Interface] endpoint line is ignored.
    EXPECT_EQ(r->peer.endpoint.to_string(), "[fd77::2]:51820");
}

TEST_F(WireGuardIni, NumbersAndSingleValues) {
    struct Row {
        const char* name;
        std::string lines;
        // A bad MTU does not fail the parse; it leaves the option absent.
        std::optional<std::uint16_t> mtu;
    };
    const Row rows[] = {
        {"valid", "MTU = 1420\n", 1420},
        {"plus sign", "MTU = +1280\n", 1280},
        {"a later word clears", "MTU = 1420\nMTU = large\n", std::nullopt},
        {"above 65535", "MTU = 65536\n", std::nullopt},
        {"65535", "MTU = 65535\n", 65535},
        {"minus sign", "MTU = -1\n", std::nullopt},
        {"blank inside", "MTU = 14 20\n", std::nullopt},
        {"empty", "MTU =\n", std::nullopt},
        {"plus alone", "MTU = +\n", std::nullopt},
        {"huge", "MTU = 99999999999999999999\n", std::nullopt},
    };
    for (const auto& row : rows) {
        auto r = parse("[Interface]\nPrivateKey = k\n" + row.lines + "[Peer]\nPublicKey = p\nEndpoint = 10.0.0.1:1\n");
        ASSERT_TRUE(r) << row.name;
        EXPECT_EQ(r->mtu, row.mtu) << row.name;
    }
}

TEST_F(WireGuardIni, EmptyValues) {
    auto r = parse("[Interface]\nPrivateKey = k\n[Peer]\nPublicKey =\nPresharedKey = psk\nPresharedKey =\n"
                   "Endpoint = 10.0.0.1:1\n");
    ASSERT_TRUE(r) << r.error().message;
    // An empty PublicKey counts as given, so this is not the "PublicKey missing" error.
    EXPECT_EQ(r->peer.public_key, "");
    // An empty PresharedKey is passed over and the earlier one stays, unlike a bad MTU, which
    // clears the one before it.
    EXPECT_EQ(r->peer.preshared_key, std::optional<std::string>("psk"));
    auto none = parse("[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nPresharedKey =\nEndpoint = 10.0.0.1:1\n");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->peer.preshared_key);
}

TEST_F(WireGuardIni, LinesThatSelectNothingOrSayNothing) {
    auto r = parse(
        "PrivateKey = before-any-header\n"
        "[Interface]\n"
        "PrivateKey = k\n"
        "no equals sign here\n"
        "Address = 10.0.0.2/32 # comment\n"
        "[ Interface ]\n"
        "PrivateKey = in-a-blank-header\n"
        "[Peers]\n"
        "PublicKey = in-peers\n"
        "[Peer]\n"
        "PublicKey = p#art\n"
        "Endpoint = 10.0.0.1:1\n");
    ASSERT_TRUE(r) << r.error().message;
    // The header with blanks inside matches no section but still ends [Interface], so the key
    // below it is dropped like the one before any header.
    EXPECT_EQ(r->private_key, "k");
    EXPECT_EQ(r->addresses, std::vector<std::string>{"10.0.0.2/32"});
    // A # starts a comment even in the middle of a word, so p#art leaves p.
    EXPECT_EQ(r->peer.public_key, "p");
}

TEST_F(WireGuardIni, TwoPeerSectionsFillOnePeer) {
    auto r = parse(
        "[Interface]\nPrivateKey = k\n"
        "[Peer]\nPublicKey = first\nAllowedIPs = 10.0.0.0/8\nEndpoint = 10.0.0.1:1\n"
        "[Peer]\nPublicKey = second\nAllowedIPs = 192.168.0.0/16\nEndpoint = 10.0.0.9:9\n");
    ASSERT_TRUE(r) << r.error().message;
    // Single values come from the later section, while the AllowedIPs of both are kept in order.
    EXPECT_EQ(r->peer.public_key, "second");
    EXPECT_EQ(r->peer.allowed_ips, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
    EXPECT_EQ(r->peer.endpoint.to_string(), "10.0.0.9:9");
}

TEST_F(WireGuardIni, MissingPartsInOrder) {
    EXPECT_EQ(error_of(""), "[Interface] PrivateKey missing");
    EXPECT_EQ(error_of("just words\n[Peer]\n"), "[Interface] PrivateKey missing");
    EXPECT_EQ(error_of("[Interface]\nPrivateKey = k\n"), "[Peer] PublicKey missing");
    EXPECT_EQ(error_of("[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n"), "[Peer] Endpoint missing");
    // The order of the checks is fixed and does not follow the text: the private key is named
    // first even when [Peer] is complete.
    EXPECT_EQ(error_of("[Peer]\nPublicKey = p\nEndpoint = 10.0.0.1:1\n"), "[Interface] PrivateKey missing");
}

TEST_F(WireGuardIni, HostNameEndpoints) {
    resolver.answers["vpn.example"] = {"192.0.2.10", "192.0.2.11"};
    resolver.answers["empty.example"] = {};
    auto r = parse("[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nEndpoint = vpn.example:51820\n");
    ASSERT_TRUE(r) << r.error().message;
    // Of several addresses the first in the resolver's order is used.
    EXPECT_EQ(r->peer.endpoint.to_string(), "192.0.2.10:51820");

    const std::string head = "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n";
    EXPECT_EQ(error_of(head + "Endpoint = nowhere.example:1\nPublicKey = later\n"),
              "endpoint: resolve nowhere.example:1: failed to lookup address information: no such name");
    EXPECT_EQ(error_of(head + "Endpoint = empty.example:1\n"), "endpoint: no address for empty.example:1");
    // An address without a port is no socket address and no host:port either.
    EXPECT_EQ(error_of(head + "Endpoint = 10.0.0.1\n"), "endpoint: resolve 10.0.0.1: invalid socket address");
    EXPECT_EQ(error_of(head + "Endpoint = vpn.example:port\n"), "endpoint: resolve vpn.example:port: invalid port value");
    // The failure stops the parse: nothing after it is read, not even a missing key check.
    EXPECT_EQ(error_of("[Peer]\nEndpoint = nowhere.example:1\n").rfind("endpoint: resolve ", 0), 0u);
}

// Uses a literal address and malformed ports, so the outcome does not hang on a name server.
TEST(SystemResolver, ResolvesLiteralAddressesAndRefusesBadPorts) {
    auto resolver = system_resolver();
    auto r = resolve_now(*resolver, "127.0.0.1:8080");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front().to_string(), "127.0.0.1:8080");
    EXPECT_EQ(resolve_now(*resolver, "127.0.0.1").error().why, "invalid socket address");
    // 99999 is above 65535, the highest port, so the port is the error reported although a host is
    // given.
    EXPECT_EQ(resolve_now(*resolver, "localhost:99999").error().why, "invalid port value");
}

TEST(VpnConfigForm, ChoosesTheReaderByTheStart) {
    FakeResolver resolver;
    auto wg = parse_vpn_config(std::string(" \n") + MINIMAL, resolver);
    ASSERT_TRUE(wg) << wg.error().message;
    EXPECT_EQ(variant_name(*wg), "Wireguard");

    auto uri = parse_vpn_config("  ss://YWVzOnB3QDEuMi4zLjQ6NQ", resolver);
    ASSERT_TRUE(uri) << uri.error().message;
    EXPECT_EQ(variant_name(*uri), "Shadowsocks");
    EXPECT_EQ(parse_vpn_config("\n{\"server\":\"x\"}", resolver).error().message,
              "shadowsocks json: missing field `server_port` at line 2 column 14");
    // The scheme in capitals is not a URI: the INI reader answers.
    EXPECT_EQ(parse_vpn_config("SS://abc", resolver).error().message, "[Interface] PrivateKey missing");
    EXPECT_EQ(parse_vpn_config("   ", resolver).error().message, "[Interface] PrivateKey missing");
}

}  // namespace
}  // namespace qirv::vpn
