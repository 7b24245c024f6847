#include "vpn/in_process/log_capture.h"
#include "vpn/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qirv::vpn {
namespace {

// "ok server port method password" or the error text.
std::string outcome(const Result<SsConfig>& r) {
    // Error texts in the tables do not start with "ok ", so a refusal cannot pass for a parsed
    // config.
    if (!r) return r.error().message;
    std::string s = "ok " + r->server + " " + std::to_string(r->server_port) + " " + r->method + " " + r->password;
    // Nothing is added for an empty list, so an expected text without " dns=" also states that no
    // DNS server was read.
    for (const auto& ip : r->dns) s += " dns=" + ip.to_string();
    return s;
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(SsUri, Forms) {
    const Case cases[] = {
        // Plain user information, remark dropped.
        {"ss://aes-256-gcm:secret@203.0.113.5:8388#Frankfurt 1", "ok 203.0.113.5 8388 aes-256-gcm secret"},
        // The same in Base64: both alphabets, padded and not.
        {"ss://YWVzLTI1Ni1nY206c2VjcmV0@203.0.113.5:8388", "ok 203.0.113.5 8388 aes-256-gcm secret"},
        {"ss://YWVzLTI1Ni1nY206cGE+PnNzP34=@h:1", "ok h 1 aes-256-gcm pa>>ss?~"},
        {"ss://YWVzLTI1Ni1nY206cGE-PnNzP34=@h:1", "ok h 1 aes-256-gcm pa>>ss?~"},
        {"ss://YWVzLTI1Ni1nY206cGE+PnNzP34@h:1", "ok h 1 aes-256-gcm pa>>ss?~"},
        {"ss://YWVzLTI1Ni1nY206cGE-PnNzP34@h:1", "ok h 1 aes-256-gcm pa>>ss?~"},
        {"ss://YWVzLTI1Ni1nY206cGE+PnM/@h:1", "ok h 1 aes-256-gcm pa>>s?"},
        {"ss://YWVzLTI1Ni1nY206cGE-PnM_@h:1", "ok h 1 aes-256-gcm pa>>s?"},
        // Padding that is not canonical is no Base64: the text is used as written.
        {"ss://YWVzLTI1Ni1nY206c2VjcmV0=@h:1", "ss uri: userinfo missing 'method:password'"},
        // Only the first ":" splits; the last "@" splits.
        {"ss://aes-256-gcm:a:b:c@h:1", "ok h 1 aes-256-gcm a:b:c"},
        {"ss://YWVzLTI1Ni1nY206cEBzcz4+Pw==@h:1", "ok h 1 aes-256-gcm p@ss>>?"},
        {"ss://aes-256-gcm:p@ss@h:1", "ok h 1 aes-256-gcm p@ss"},
        // Empty method and password are the profile's business.
        {"ss://:@h:1", "ok h 1  "},
        // Queries: a plugin is refused, anything else ignored.
        {"ss://m:p@h:1/?plugin=obfs-local%3Bobfs%3Dhttp", "Shadowsocks plugin configs are not supported yet"},
        {"ss://m:p@h:1?plugin=v2ray", "Shadowsocks plugin configs are not supported yet"},
        {"ss://m:p@h:1/?group=x&plugin=", "Shadowsocks plugin configs are not supported yet"},
        {"ss://m:p@h:1/?group=x", "ok h 1 m p"},
        {"ss://m:p@h:1?", "ok h 1 m p"},
        {"ss://m:p@h:1#plugin=x", "ok h 1 m p"},
        {"ss://m:p@h:1///", "ok h 1 m p"},
        // The legacy form: the whole body in Base64.
        {"ss://YWVzLTEyOC1nY206cHdAMTkyLjAuMi4xOjgzODg=#tag", "ok 192.0.2.1 8388 aes-128-gcm pw"},
        {"ss://YWVzLTEyOC1nY206cHdAMTkyLjAuMi4xOjgzODg", "ok 192.0.2.1 8388 aes-128-gcm pw"},
        {"ss://YWVzLTEyOC1nY206cEBzc0AxOTIuMC4yLjE6ODM4OA==", "ok 192.0.2.1 8388 aes-128-gcm p@ss"},
        {"ss://", "ss uri: legacy body missing '@'"},
        {"ss://YWVzQGg6MQ==", "ss uri: legacy creds missing 'method:password'"},
        {"ss://not base64!", "ss uri: body is not valid base64"},
        {"ss://__4", "ss uri: body not valid UTF-8"},
        {"ss://__4@h:1", "ss uri: userinfo not valid UTF-8"},
        {"ss://just-text!@h:1", "ss uri: userinfo missing 'method:password'"},
        // White space around the URI goes; the scheme is exact.
        {" \n\tss://m:p@h:1 \r\n", "ok h 1 m p"},
        {"SS://m:p@h:1", "not an ss:// uri"},
        {"ss:/", "not an ss:// uri"},
        {"http://m:p@h:1", "not an ss:// uri"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(parse_ss_uri(c.input)), c.expected) << c.input;
}

TEST(SsUri, HostAndPort) {
    // The last ":" separates the port, so "2001:db8::1:443" gives host "2001:db8::1" and port 443
    // even without brackets. Both sides are trimmed, and brackets are dropped from the host. Ports
    // from 0 to 65535 are accepted, with an optional "+", and "65536" is the first one too large.
    const Case cases[] = {
        {"vpn.example:8388", "vpn.example 8388"},
        {" vpn.example : 8388 ", "vpn.example 8388"},
        {"[2001:db8::1]:443", "2001:db8::1 443"},
        {"2001:db8::1:443", "2001:db8::1 443"},
        {"h:+80", "h 80"},
        {"h:0", "h 0"},
        {"h:65535", "h 65535"},
        {"h:", "ss uri: bad port ''"},
        {"h: ", "ss uri: bad port ''"},  // trimmed before the split
        {"h:\t8", "h 8"},
        {"h:65536", "ss uri: bad port '65536'"},
        {"h:-1", "ss uri: bad port '-1'"},
        {"h:8 0", "ss uri: bad port '8 0'"},
        {"h:0x50", "ss uri: bad port '0x50'"},
        {":8388", "ss uri: empty host"},
        {"[]:8388", "ss uri: empty host"},
        {"vpn.example", "ss uri: missing host:port"},
        {"", "ss uri: missing host:port"},
        // The port is read first.
        {":x", "ss uri: bad port 'x'"},
    };
    for (const Case& c : cases) {
        auto r = parse_ss_host_port(c.input);
        EXPECT_EQ(r ? r->first + " " + std::to_string(r->second) : r.error().message, c.expected) << c.input;
    }
}

TEST(SsUri, LenientBase64) {
    struct B64 {
        std::string text;
        // nullopt means the text has to be refused; an empty string is a successful decode, as for
        // the empty input.
        std::optional<std::string> decoded;
    };
    // "YQ" carries 12 bits: eight make the byte "a" and the last four must be zero. "Q" is 16,
    // binary 010000, and leaves four zeros; "R" is 17, binary 010001, and leaves a one, so "YR" is
    // refused.
    const B64 cases[] = {
        {"", std::string()},
        {"YQ", std::string("a")},
        {"YQ==", std::string("a")},
        {"YQ=", std::nullopt},     // half padding
        {"YR", std::nullopt},      // non-zero trailing bits
        {"YQ==\n", std::nullopt},  // no white space
        {"Y Q", std::nullopt},
        {"-_8", std::string("\xfb\xff")},
        {"+/8", std::string("\xfb\xff")},
        {"-/8", std::nullopt},  // the alphabets do not mix
    };
    for (const B64& c : cases) {
        auto r = decode_base64_lenient(c.text);
        // Once both sides agree on having a value, c.decoded can be dereferenced whenever r holds
        // one. A mismatch ends the whole test, not just this row.
        ASSERT_EQ(r.has_value(), c.decoded.has_value()) << c.text;
        if (r) {
            EXPECT_EQ(std::string(r->begin(), r->end()), *c.decoded) << c.text;
        }
    }
}

TEST(SsJson, Forms) {
    // Holds no outer braces or commas, so each row adds its own. Its 38 characters count towards
    // the columns 64, 72 and 80 below; changing it moves those numbers.
    const std::string tail = R"("method":"aes-256-gcm","password":"pw")";
    const Case cases[] = {
        {R"({"server":"vpn.example","server_port":8388,)" + tail + "}", "ok vpn.example 8388 aes-256-gcm pw"},
        {R"({"host":"vpn.example","port":8388,)" + tail + "}", "ok vpn.example 8388 aes-256-gcm pw"},
        // DNS entries trimmed; words dropped without a word.
        {R"({"server":"s","port":1,)" + tail + R"(,"dns":[" 1.1.1.1 ","word","2606:4700::1111"]})",
         "ok s 1 aes-256-gcm pw dns=1.1.1.1 dns=2606:4700::1111"},
        {R"({"server":"s","port":1,)" + tail + R"(,"dns":[]})", "ok s 1 aes-256-gcm pw"},
        // Unknown keys, the plugin among them, are skipped unread.
        {R"({"plugin":"obfs-local","plugin_opts":{"obfs":[1,null]},"server":"s","port":1,)" + tail + "}",
         "ok s 1 aes-256-gcm pw"},
        {R"({"Server":"x","server":"s","port":1,)" + tail + "}", "ok s 1 aes-256-gcm pw"},
        // A server of blanks is kept as it is.
        {R"({"server":"  ","port":1,)" + tail + "}", "ok    1 aes-256-gcm pw"},
        {R"({"server":"","port":1,)" + tail + "}", "shadowsocks: empty server"},
        // Refusals name the key and the place.
        {R"({"server":"a","host":"b","port":1,)" + tail + "}",
         "shadowsocks json: duplicate field `server` at line 1 column 20"},
        {R"({"port":1,"server_port":2,"server":"a",)" + tail + "}",
         "shadowsocks json: duplicate field `server_port` at line 1 column 23"},
        {R"({"server":"a","server_port":"8388",)" + tail + "}",
         "shadowsocks json: invalid type: string \"8388\", expected u16 at line 1 column 34"},
        {R"({"server":"a","server_port":70000,)" + tail + "}",
         "shadowsocks json: invalid value: integer `70000`, expected u16 at line 1 column 33"},
        {R"({"server":"a","server_port":-1,)" + tail + "}",
         "shadowsocks json: invalid value: integer `-1`, expected u16 at line 1 column 30"},
        {R"({"server":null,"port":1,)" + tail + "}",
         "shadowsocks json: invalid type: unit value, expected a string at line 1 column 14"},
        {R"({"server":"a","port":1,)" + tail + R"(,"dns":null})",
         "shadowsocks json: invalid type: unit value, expected a sequence at line 1 column 72"},
        {R"({"server":"a","port":1,)" + tail + R"(,"dns":["1.1.1.1",5]})",
         "shadowsocks json: invalid type: integer `5`, expected a string at line 1 column 80"},
        {R"({"server":"a","port":1,"password":"p"})", "shadowsocks json: missing field `method` at line 1 column 38"},
        {R"({"port":1})", "shadowsocks json: missing field `server` at line 1 column 10"},
        {R"({"server":"a","port":1,)" + tail + "} x", "shadowsocks json: trailing characters at line 1 column 64"},
        {R"({"server":"a",)", "shadowsocks json: EOF while parsing a value at line 1 column 14"},
        {"{\n  \"server\": \"a\",\n  \"server\" : \"b\"\n}",
         "shadowsocks json: duplicate field `server` at line 3 column 11"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(parse_ss_json(c.input)), c.expected) << c.input;
}

TEST(VpnConfigForm, ShadowsocksFormsAndTheirRecords) {
    // Has to exist before the first parse call, or the records of that call would be missed.
    in_process::testing::LogCapture capture;
    // The leading newline and two blanks are skipped when the form is recognised but still count
    // in the logged length: 37 bytes, not 34.
    const std::string uri = "\n  ss://aes-256-gcm:pw@192.0.2.7:8388";
    auto a = parse_vpn_config(uri);
    const std::string json = R"( {"server":"s.example","port":443,"method":"m","password":"p","dns":["9.9.9.9"]} )";
    auto b = parse_vpn_config(json);
    auto c = parse_vpn_config("ss://m:p@h:1?plugin=x");
    // Taken before the assertions, so it holds just what the three parse calls logged.
    const auto records = capture.messages();

    ASSERT_TRUE(a) << a.error().message;
    // std::get throws when the variant holds another kind of config, so the kind is asserted
    // first.
    ASSERT_TRUE(std::holds_alternative<SsConfig>(*a));
    EXPECT_EQ(std::get<SsConfig>(*a), (SsConfig{"192.0.2.7", 8388, "aes-256-gcm", "pw", {}}));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(std::get<SsConfig>(*b), (SsConfig{"s.example", 443, "m", "p", {text::IpAddress::v4(9, 9, 9, 9)}}));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "Shadowsocks plugin configs are not supported yet");

    // The length is that of the text as received; the record comes first even on failure.
    const std::vector<std::string> expected = {
        "INFO  VPN: parsing Shadowsocks config (ss:// URI, " + std::to_string(uri.size()) + " bytes)",
        "INFO  VPN: parsing Shadowsocks config (JSON, " + std::to_string(json.size()) + " bytes)",
        "INFO  VPN: parsing Shadowsocks config (ss:// URI, 21 bytes)",
    };
    // Comparing whole vectors fixes the number and order of the records as well as their text.
    // They give only the form and the length, so a record that showed a password would fail here.
    EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace qirv::vpn
