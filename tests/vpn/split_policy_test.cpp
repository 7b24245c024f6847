/*
 * Checks how a split policy is written to JSON and read back, as text and as a stored value. Input
 * texts go through tree(), which builds a json::Value with one of two parsers, and
 * read_split_policy turns that tree into a policy. Both calls need the same Source, because some
 * inputs are accepted from one source and refused from the other. Results are mostly compared as
 * whole JSON texts or error messages, so key order and wording are fixed here too.
 */
#include "vpn/split_policy.h"

#include "json/nlohmann.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qirv::vpn {
namespace {

using json::Source;

// Bypass differs from the default of an empty policy, tunnel, so a lost defaultAction shows up in
// the comparisons. The backslashes in the id make them cover escaping.
const SplitPolicy kSample{SplitAction::Bypass,
                          {{"10.0.0.0/8", SplitAction::Tunnel}, {"example.com", SplitAction::Bypass}},
                          {{"C:\\Program Files\\App\\app.exe", SplitAction::Bypass}}};

// A tree as each kind of reader gets it: a pipe message's text, or a value
// that nlohmann::json parsed (store file, command arguments).
json::Value tree(const std::string& text, Source source) {
    // nlohmann::json keeps only the last of repeated keys, so a duplicate is gone before
    // from_nlohmann sees the tree. Malformed text throws here instead of giving a failure.
    if (source == Source::value) return json::from_nlohmann(nlohmann::json::parse(text));
    auto r = json::parse(text);
    // EXPECT, since a fatal ASSERT returns without a value and does not compile in a function that
    // returns one. A failed parse is reported and the caller gets an empty value.
    EXPECT_TRUE(r) << text << ": " << r.failure.text();
    return r ? *r.value : json::Value{};
}

TEST(SplitPolicyJson, WritesCompactInFieldOrder) {
    EXPECT_EQ(split_policy_to_json(SplitPolicy{}), R"({"defaultAction":"tunnel","nets":[],"apps":[]})");
    EXPECT_EQ(split_policy_to_json(kSample),
              R"({"defaultAction":"bypass","nets":[{"value":"10.0.0.0/8","action":"tunnel"},)"
              R"({"value":"example.com","action":"bypass"}],)"
              R"("apps":[{"id":"C:\\Program Files\\App\\app.exe","action":"bypass"}]})");
}

TEST(SplitPolicyJson, StoredValueHasSortedKeysAndReadsBack) {
    auto value = split_policy_to_value(kSample);
    ASSERT_TRUE(value);
    // Alphabetical order puts apps before defaultAction and action before id, unlike the field
    // order of split_policy_to_json.
    EXPECT_EQ(value->dump(),
              R"({"apps":[{"action":"bypass","id":"C:\\Program Files\\App\\app.exe"}],"defaultAction":"bypass",)"
              R"("nets":[{"action":"tunnel","value":"10.0.0.0/8"},{"action":"bypass","value":"example.com"}]})");
    auto back = split_policy_from_value(*value);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, kSample);
}

TEST(SplitPolicyJson, TextRoundTripKeepsOddTexts) {
    // Covers a quote, a backslash, a newline, UTF-8 characters of two and three bytes, an empty
    // value, and the control character 0x1f, which JSON allows only in escaped form.
    SplitPolicy p{SplitAction::Tunnel,
                  {{"q\"uote\\back\nline \xc3\xa9\xe6\x97\xa5", SplitAction::Bypass}, {"", SplitAction::Tunnel}},
                  {{"/usr/bin/\x7f\x1f", SplitAction::Tunnel}}};
    for (Source source : {Source::text, Source::value}) {
        auto back = read_split_policy(tree(split_policy_to_json(p), source), source);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, p);
    }
}

TEST(SplitPolicyJson, ReadingRules) {
    struct Row {
        const char* json;
        Source source;
        const char* outcome;  // failure text, or the policy's JSON text
    };
    // Structs may also come as arrays, read by position: ["bypass",[["a","tunnel"]]] sets
    // defaultAction and nets and leaves apps empty. The policy may stop early, even at [], but a
    // rule needs both its elements. An action may be a map with a single key, whose value {}
    // passes in text but not in a stored value, where null does.
    const Row rows[] = {
        {"{}", Source::text, R"({"defaultAction":"tunnel","nets":[],"apps":[]})"},
        {R"({"nets":[{"value":"1.2.3.4","action":"bypass"}]})", Source::value,
         R"({"defaultAction":"tunnel","nets":[{"value":"1.2.3.4","action":"bypass"}],"apps":[]})"},
        {R"({"nets":null})", Source::value, "invalid type: unit value, expected a sequence"},
        {R"({"apps":{}})", Source::text, "invalid type: map, expected a sequence"},
        {R"({"defaultAction":"Tunnel"})", Source::value, "unknown variant `Tunnel`, expected `tunnel` or `bypass`"},
        {R"({"defaultAction":"BYPASS"})", Source::text, "unknown variant `BYPASS`, expected `tunnel` or `bypass`"},
        {R"({"defaultAction":null})", Source::value, "invalid type: unit value, expected string or map"},
        {R"({"defaultAction":{"bypass":null}})", Source::value, R"({"defaultAction":"bypass","nets":[],"apps":[]})"},
        {R"({"defaultAction":{"bypass":{}}})", Source::text, R"({"defaultAction":"bypass","nets":[],"apps":[]})"},
        {R"({"defaultAction":{"bypass":{}}})", Source::value, "invalid type: map, expected unit"},
        {R"({"defaultAction":{}})", Source::text, "invalid value: map, expected map with a single key"},
        {R"({"defaultAction":7})", Source::text, "invalid type: integer `7`, expected string or map"},
        {R"({"nets":[{"value":"a"}]})", Source::value, "missing field `action`"},
        {R"({"nets":[{"action":"bypass"}]})", Source::value, "missing field `value`"},
        {R"({"apps":[{"action":"bypass"}]})", Source::value, "missing field `id`"},
        {R"({"nets":[{"value":"a","action":"bypass","comment":[1,{"x":null}]}]})", Source::text,
         R"({"defaultAction":"tunnel","nets":[{"value":"a","action":"bypass"}],"apps":[]})"},
        {R"({"nets":[{"value":"a","action":"bypass"},{"value":1,"action":"bypass"}]})", Source::text,
         "invalid type: integer `1`, expected a string"},
        {R"({"nets":[null]})", Source::text, "invalid type: unit value, expected struct SplitRule"},
        {R"({"apps":[5]})", Source::text, "invalid type: integer `5`, expected struct SplitApp"},
        {R"(["bypass",[["a","tunnel"]]])", Source::text,
         R"({"defaultAction":"bypass","nets":[{"value":"a","action":"tunnel"}],"apps":[]})"},
        {R"([])", Source::text, R"({"defaultAction":"tunnel","nets":[],"apps":[]})"},
        {R"(["bypass",[],[],1])", Source::text, "invalid length 4, expected fewer elements in array"},
        {R"({"nets":[["a"]]})", Source::text, "invalid length 1, expected struct SplitRule with 2 elements"},
        {R"({"apps":[["a","bypass",1]]})", Source::text, "invalid length 3, expected fewer elements in array"},
        {R"("tunnel")", Source::text, R"(invalid type: string "tunnel", expected struct SplitPolicy)"},
        // Repeated keys: refused in pipe messages, the last wins in stored values.
        {R"({"nets":[],"nets":[{"value":"b","action":"bypass"}]})", Source::text, "duplicate field `nets`"},
        {R"({"nets":[],"nets":[{"value":"b","action":"bypass"}]})", Source::value,
         R"({"defaultAction":"tunnel","nets":[{"value":"b","action":"bypass"}],"apps":[]})"},
        {R"({"nets":[{"value":"a","value":"b","action":"bypass"}]})", Source::text, "duplicate field `value`"},
    };
    for (const Row& row : rows) {
        auto r = read_split_policy(tree(row.json, row.source), row.source);
        // A policy that was read is written out again, so defaults for absent keys are compared
        // too: {} has to give tunnel and two empty lists.
        EXPECT_EQ(r ? split_policy_to_json(*r) : r.error().message, row.outcome)
            << row.json << (row.source == Source::text ? " (text)" : " (value)");
    }
}

}  // namespace
}  // namespace qirv::vpn
