/*
 * Pins the JSON form of the VPN configuration in both directions. Writing is compared with exact
 * text, so key order counts; reading back is compared with the original value; and a table of
 * hand-written inputs fixes which shapes are accepted and how a refusal is worded. Reading takes
 * two steps, json::parse to a tree and then read_vpn_config.
 */
#include "vpn/config.h"

#include <gtest/gtest.h>

namespace qirv::vpn {
namespace {

// For literals known to parse: the result is dereferenced without a check.
text::IpAddress ip(const char* s) { return *text::parse_ip(s); }
text::SocketAddress sock(const char* s) { return *text::parse_socket_address(s); }

// Sets the optional fields too, so a test resets those it wants absent. The zoned endpoint and the
// IPv4-mapped DNS entry bring less common address forms into the round trip.
WgConfig sample_wg() {
    WgConfig c;
    c.private_key = "cHJpdmF0ZQ==";
    c.addresses = {"10.8.0.2/32", "fd00::2"};
    c.dns = {ip("1.1.1.1"), ip("2001:db8::53"), ip("::ffff:9.9.9.9")};
    c.mtu = 1420;
    c.peer.public_key = "cHVibGlj";
    c.peer.preshared_key = "cHNr";
    c.peer.endpoint = sock("[fe80::1%7]:51820");
    c.peer.allowed_ips = {"0.0.0.0/0", "::/0"};
    c.peer.persistent_keepalive = 25;
    return c;
}

// Reports text that doesn't parse and carries on with a default value, because gtest's ASSERT
// macros can't be used in a function that returns something.
json::Value tree(const std::string& text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r) << text << ": " << r.failure.text();
    return r ? *r.value : json::Value{};
}

// On success the configuration is written back, which shows what was read, defaults included.
std::string read_outcome(const std::string& text) {
    auto r = read_vpn_config(tree(text));
    return r ? vpn_config_to_json(*r) : r.error().message;
}

// An unset optional is written as null and an empty list as [], rather than being left out.
TEST(VpnConfigJson, WritesEveryFieldInOrder) {
    WgConfig wg = sample_wg();
    wg.mtu.reset();
    wg.peer.preshared_key.reset();
    wg.peer.persistent_keepalive.reset();
    wg.peer.endpoint = sock("203.0.113.7:51820");
    EXPECT_EQ(vpn_config_to_json(wg),
              R"({"Wireguard":{"private_key":"cHJpdmF0ZQ==","addresses":["10.8.0.2/32","fd00::2"],)"
              R"("dns":["1.1.1.1","2001:db8::53","::ffff:9.9.9.9"],"mtu":null,"peer":{"public_key":"cHVibGlj",)"
              R"("preshared_key":null,"endpoint":"203.0.113.7:51820","allowed_ips":["0.0.0.0/0","::/0"],)"
              R"("persistent_keepalive":null}}})");
    EXPECT_EQ(vpn_config_to_json(SsConfig{"ss.example", 8388, "aes-256-gcm", "p\"w", {}}),
              R"({"Shadowsocks":{"server":"ss.example","server_port":8388,"method":"aes-256-gcm","password":"p\"w","dns":[]}})");
    EXPECT_EQ(vpn_config_to_json(OpenVpnConfig{"client\ndev tun\n", "u", "p"}),
              R"({"OpenVpn":{"config":"client\ndev tun\n","username":"u","password":"p"}})");
    EXPECT_EQ(vpn_config_to_json(OpenConnectConfig{"gw", "443", "u", ""}),
              R"({"OpenConnect":{"server":"gw","port":"443","username":"u","password":""}})");
}

// The strings hold quotes, backslashes, line breaks, a control character and a two-byte UTF-8
// character, so the reader has to restore what the writer escapes. Comparing values rather than
// text also catches a field that writer and reader both drop.
TEST(VpnConfigJson, EveryVariantReadsBackEqual) {
    WgConfig bare = sample_wg();
    bare.addresses.clear();
    bare.dns.clear();
    bare.mtu.reset();
    bare.peer.preshared_key.reset();
    bare.peer.persistent_keepalive.reset();
    bare.peer.endpoint = sock("[2001:db8::1]:443");
    bare.peer.allowed_ips.clear();
    bare.private_key.clear();
    const VpnConfig cases[] = {
        sample_wg(),
        bare,
        SsConfig{"2001:db8::5", 65535, "chacha20-ietf-poly1305", "p\\w\n\xc3\xa9", {ip("::"), ip("8.8.8.8")}},
        SsConfig{},
        OpenVpnConfig{"remote 1.2.3.4 1194\r\n<ca>\n-----\n</ca>\n", "user@example.com", "\x01\"\\"},
        OpenConnectConfig{"vpn.example.com", "", "", ""},
    };
    for (const VpnConfig& c : cases) {
        std::string text = vpn_config_to_json(c);
        auto back = read_vpn_config(tree(text));
        // Must stop here on failure, since *back is read next.
        ASSERT_TRUE(back) << text << ": " << back.error().message;
        EXPECT_EQ(*back, c) << text;
    }
}

// A record may come as an object or, by position, as an array. In an object an unknown key such as
// plugin is skipped, and a repeated known one is refused. Shadowsocks may leave out dns and gets
// an empty list, which is why four array elements are enough and three are not; Wireguard fails
// without dns.
TEST(VpnConfigJson, ReadingRules) {
    // Opens both objects and stops after a comma; a row adds server_port, whatever else it tests,
    // and the closing }}.
    const std::string ss_head = R"({"Shadowsocks":{"server":"s","method":"m","password":"p",)";
    const std::string peer = R"("peer":{"public_key":"k","endpoint":"1.2.3.4:5","allowed_ips":[]})";
    // Owns its text, as many rows are joined at run time and a view of such a temporary would
    // dangle.
    struct Row {
        std::string json;
        std::string outcome;  // failure text, or the configuration as written back
    };
    // Numbers are judged by type before range: 443.0 and -0 count as floating point and are the
    // wrong type, while 65536 and -1 are integers outside u16. Of several missing fields one is
    // named: a peer holding just allowed_ips fails for public_key, although endpoint is missing
    // too.
    const Row rows[] = {
        // The variant.
        {R"("Wireguard")", "invalid type: unit variant, expected newtype variant"},
        {R"("Tor")", "unknown variant `Tor`, expected one of `Wireguard`, `Shadowsocks`, `OpenVpn`, `OpenConnect`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"Wireguard":{},"x":1})", "invalid value: map, expected map with a single key"},
        {R"({"wireguard":{}})",
         "unknown variant `wireguard`, expected one of `Wireguard`, `Shadowsocks`, `OpenVpn`, `OpenConnect`"},
        {R"(null)", "invalid type: unit value, expected string or map"},
        {R"([1])", "invalid type: sequence, expected string or map"},
        // Records.
        {R"({"OpenVpn":"x"})", R"(invalid type: string "x", expected struct OpenVpnConfig)"},
        {R"({"OpenConnect":{"server":"s","port":443,"username":"u","password":"p"}})",
         "invalid type: integer `443`, expected a string"},
        {ss_head + R"("server_port":"443"}})", R"(invalid type: string "443", expected u16)"},
        {ss_head + R"("server_port":65535}})",
         R"({"Shadowsocks":{"server":"s","server_port":65535,"method":"m","password":"p","dns":[]}})"},
        {ss_head + R"("server_port":65536}})", "invalid value: integer `65536`, expected u16"},
        {ss_head + R"("server_port":-1}})", "invalid value: integer `-1`, expected u16"},
        {ss_head + R"("server_port":443.0}})", "invalid type: floating point `443.0`, expected u16"},
        {ss_head + R"("server_port":-0}})", "invalid type: floating point `-0.0`, expected u16"},
        {ss_head + R"("server_port":1,"dns":null}})", "invalid type: unit value, expected a sequence"},
        {ss_head + R"("server_port":1,"dns":["1.1.1.1","one","8.8.8.8"]}})", "invalid IP address syntax"},
        {ss_head + R"("server_port":1,"dns":[" 1.1.1.1"]}})", "invalid IP address syntax"},
        {ss_head + R"("server_port":1,"dns":[7]}})", "invalid type: integer `7`, expected IP address"},
        {ss_head + R"("server_port":1,"plugin":{"deep":[null]},"server":"t"}})", "duplicate field `server`"},
        {ss_head + R"("server_port":1,"password":"p"}})", "duplicate field `password`"},
        {R"({"Shadowsocks":["s",1,"m","p"]})",
         R"({"Shadowsocks":{"server":"s","server_port":1,"method":"m","password":"p","dns":[]}})"},
        {R"({"Shadowsocks":["s",1,"m"]})", "invalid length 3, expected struct SsConfig with 5 elements"},
        {R"({"Shadowsocks":["s",1,"m","p",[],0]})", "invalid length 6, expected 5 elements in sequence"},
        {R"({"Wireguard":{"private_key":"k","addresses":[],)" + peer + "}}", "missing field `dns`"},
        {R"({"Wireguard":{"private_key":"k","addresses":[],"dns":[],"mtu":70000,)" + peer + "}}",
         "invalid value: integer `70000`, expected u16"},
        {R"({"Wireguard":{"private_key":"k","addresses":[],"dns":[],"peer":{"allowed_ips":[]}}})",
         "missing field `public_key`"},
        {R"({"Wireguard":{"private_key":"k","addresses":[],"dns":[],"peer":{"public_key":"k",)"
         R"("endpoint":"vpn.example.com:51820","allowed_ips":[]}}})",
         "invalid socket address syntax"},
        {R"({"Wireguard":{"private_key":"k","addresses":[],"dns":[],"peer":{"public_key":"k",)"
         R"("endpoint":51820,"allowed_ips":[]}}})",
         "invalid type: integer `51820`, expected socket address"},
        {R"({"Wireguard":["k",[],[],null,["k",null,"[::1]:1",[],null]]})",
         R"({"Wireguard":{"private_key":"k","addresses":[],"dns":[],"mtu":null,"peer":{"public_key":"k",)"
         R"("preshared_key":null,"endpoint":"[::1]:1","allowed_ips":[],"persistent_keepalive":null}}})"},
        {R"({"Wireguard":["k",[],[],null]})", "invalid length 4, expected struct WgConfig with 5 elements"},
        {R"({"OpenConnect":{"server":"s","port":"1","username":"u"}})", "missing field `password`"},
    };
    for (const Row& row : rows) EXPECT_EQ(read_outcome(row.json), row.outcome) << row.json;
}

}  // namespace
}  // namespace qirv::vpn
