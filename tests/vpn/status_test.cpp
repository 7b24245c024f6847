/*
 * Checks the JSON form of a VPN status in both directions: the exact text written, edge values
 * that survive a write and a read, and the outcome of reading hand-written documents. Text to be
 * read goes first through tree(), which parses it into a json::Value, and then through
 * read_vpn_status(), so a syntax failure is reported apart from a status failure. Error messages
 * are compared word for word, so rewording one in the reader fails its row here.
 */
#include "vpn/status.h"

#include <gtest/gtest.h>

#include <limits>

namespace qirv::vpn {
namespace {

// A parse failure is recorded but does not stop the test, so an empty json::Value is returned
// instead of dereferencing a missing result.
json::Value tree(const std::string& text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r) << text << ": " << r.failure.text();
    return r ? *r.value : json::Value{};
}

// Folds success and failure into one string so a table row needs a single expected value; "ok"
// tells nothing about the values read.
std::string read_outcome(const std::string& text) {
    auto r = read_vpn_status(tree(text));
    return r ? "ok" : r.error().message;
}

TEST(VpnStatusJson, WritesEveryMemberInOrderWithNulls) {
    EXPECT_EQ(vpn_status_to_json(VpnStatus{}),
              R"({"state":"disconnected","bytesRx":0,"bytesTx":0,"connectedSinceMs":null,"error":null,"killSwitch":false})");
    VpnStatus s{ConnectionState::Connected, 1, 2, 1700000000123, "boom", true};
    EXPECT_EQ(vpn_status_to_json(s),
              R"({"state":"connected","bytesRx":1,"bytesTx":2,"connectedSinceMs":1700000000123,"error":"boom","killSwitch":true})");
}

TEST(VpnStatusJson, RoundTripsEdgeValues) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The text mixes a quote, a backslash, a newline, a two-byte UTF-8 character and a control
    // byte. The other cases keep an empty error apart from no error, and a connection time of 0
    // apart from null.
    const VpnStatus cases[] = {
        {ConnectionState::Disconnecting, max, max, max, std::string("q\"b\\s\nl \xc3\xa9\x01"), false},
        {ConnectionState::Error, 0, 0, std::nullopt, std::string(), true},
        {ConnectionState::Connecting, 5, 6, 0, std::nullopt, false},
    };
    for (const VpnStatus& s : cases) {
        std::string text = vpn_status_to_json(s);
        auto back = read_vpn_status(tree(text));
        ASSERT_TRUE(back) << text << ": " << back.error().message;
        EXPECT_EQ(*back, s) << text;
    }
    // The round trip shows only that writer and reader agree. This pins the digits of 2^64 - 1,
    // which a double would round up to 18446744073709551616.
    EXPECT_NE(vpn_status_to_json(cases[0]).find("18446744073709551615"), std::string::npos);
}

TEST(VpnStatusJson, ReadingRules) {
    struct Row {
        const char* json;
        const char* outcome;
    };
    // Members may come in any order and unknown ones are skipped. When several are absent the
    // first in declaration order is named: the row without `state` and `bytesRx` reports `state`.
    const Row rows[] = {
        {R"({"state":"connected","bytesRx":1,"bytesTx":2,"killSwitch":false})", "ok"},
        {R"({"killSwitch":true,"bytesTx":2,"note":{"x":[1]},"bytesRx":1,"state":{"error":{}}})", "ok"},
        {R"({"state":"connected","bytesRx":1,"bytesTx":2,"connectedSinceMs":null,"error":null,"killSwitch":true})", "ok"},
        {R"({"state":"connected","bytesRx":1,"bytesTx":2})", "missing field `killSwitch`"},
        {R"({"bytesTx":2,"killSwitch":true})", "missing field `state`"},
        {R"({"state":"Connected","bytesRx":1,"bytesTx":2,"killSwitch":true})",
         "unknown variant `Connected`, expected one of `disconnected`, `connecting`, `connected`, `disconnecting`, `error`"},
        {R"({"state":"connected","bytesRx":-1,"bytesTx":2,"killSwitch":true})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"state":"connected","bytesRx":1.5,"bytesTx":2,"killSwitch":true})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"state":"connected","bytesRx":1,"bytesTx":-0,"killSwitch":true})",
         "invalid type: floating point `-0.0`, expected u64"},
        {R"({"state":"connected","bytesRx":1,"bytesTx":2,"killSwitch":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"state":"connected","bytesRx":1,"bytesTx":2,"error":5,"killSwitch":true})",
         "invalid type: integer `5`, expected a string"},
        {R"({"state":"connected","state":"error","bytesRx":1,"bytesTx":2,"killSwitch":true})",
         "duplicate field `state`"},
        {R"(["connected",1,2,null,null,true])", "ok"},
        {R"(["connected",1,2,null,null])", "invalid length 5, expected struct VpnStatus with 6 elements"},
        {R"(["connected",1,2,null,null,true,0])", "invalid length 7, expected fewer elements in array"},
        {R"("connected")", R"(invalid type: string "connected", expected struct VpnStatus)"},
        {R"(null)", "invalid type: unit value, expected struct VpnStatus"},
    };
    for (const Row& row : rows) EXPECT_EQ(read_outcome(row.json), row.outcome) << row.json;
}

}  // namespace
}  // namespace qirv::vpn
