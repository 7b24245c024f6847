/*
 * Checks how parsed JSON trees are turned into typed values: integers, strings, options,
 * sequences, enum names and object fields. Each reader takes a value and returns either the result
 * or an error whose message is compared in full. Some readers also take the source of the tree,
 * since trees from text and trees from values follow different rules for repeated keys and unit
 * contents. Conversion from nlohmann::json, which produces the same kind of tree, is tested last.
 */
#include "json/nlohmann.h"
#include "json/read.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qirv::json {
namespace {

// ASSERT macros cannot be used in a function that returns a value. A bad text is therefore
// recorded as a failure and the test goes on with a default value instead of dereferencing an
// empty result.
Value parsed(const char* text) {
    auto r = parse(text);
    EXPECT_TRUE(r) << text << ": " << r.failure.text();
    return r ? *r.value : Value{};
}

// Gives success a text of its own, so that a read which wrongly succeeds shows up as a plain
// mismatch instead of an access to an error that is not there.
template <class T>
std::string failure(const Read<T>& r) {
    return r ? std::string("(no failure)") : r.error().message;
}

// An integer outside the target's range is an invalid value, whereas a float or a string is an
// invalid type. Nothing is converted: 443.0 and "443" are refused for a u16 although both spell a
// port-sized number.
TEST(Read, IntegersAtTheirEdges) {
    EXPECT_EQ(*read_u16(parsed("65535")), 65535);
    EXPECT_EQ(failure(read_u16(parsed("65536"))), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(failure(read_u16(parsed("-1"))), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(failure(read_u16(parsed("443.0"))), "invalid type: floating point `443.0`, expected u16");
    EXPECT_EQ(failure(read_u16(parsed(R"("443")"))), R"(invalid type: string "443", expected u16)");
    EXPECT_EQ(*read_u64(parsed("18446744073709551615")), 18446744073709551615u);
    // The parser has already made 2^64 a double, so the reader sees a wrong type, not a value out
    // of range.
    EXPECT_EQ(failure(read_u64(parsed("18446744073709551616"))),
              "invalid type: floating point `18446744073709552000.0`, expected u64");
    EXPECT_EQ(failure(read_u64(parsed("-1"))), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(*read_i64(parsed("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(failure(read_i64(parsed("9223372036854775808"))),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(failure(read_i32(parsed("2147483648"))), "invalid value: integer `2147483648`, expected i32");
}

TEST(Read, StringsBoolsOptionsAndSequences) {
    EXPECT_EQ(*read_string(parsed(R"("")")), "");
    EXPECT_EQ(failure(read_string(parsed("null"))), "invalid type: unit value, expected a string");
    EXPECT_EQ(failure(read_bool(parsed("1"))), "invalid type: integer `1`, expected a boolean");
    // Null reads successfully as an empty option; the outer result says whether reading worked,
    // the inner one whether there was a value.
    EXPECT_EQ(read_option(parsed("null"), read_u64)->has_value(), false);
    EXPECT_EQ(read_option(parsed("5"), read_u64)->value(), 5u);
    EXPECT_EQ(*read_seq(parsed(R"(["a","b"])"), read_string), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(failure(read_seq(parsed("null"), read_string)), "invalid type: unit value, expected a sequence");
    // Reading stops at the first bad element, so the message is about 1 and not about the null
    // after it.
    EXPECT_EQ(failure(read_seq(parsed(R"(["a",1,null])"), read_string)),
              "invalid type: integer `1`, expected a string");
}

TEST(Read, UnitVariantForms) {
    const std::vector<std::string_view> names{"tunnel", "bypass"};
    struct Row {
        const char* json;
        Source source;
        const char* outcome;  // index or failure
    };
    // A variant is either its name or a map with that name as its single key, so maps with no key
    // or two are refused. An empty map as content passes for a text source but not for a value
    // source, and a map with members fails even for text. Names are compared with their case.
    const Row rows[] = {
        {R"("bypass")", Source::value, "1"},
        {R"({"bypass":null})", Source::value, "1"},
        {R"({"bypass":null})", Source::text, "1"},
        {R"({"bypass":{}})", Source::text, "1"},
        {R"({"bypass":{}})", Source::value, "invalid type: map, expected unit"},
        {R"({"bypass":{"a":1}})", Source::text, "invalid type: map, expected unit"},
        {R"({"bypass":0})", Source::text, "invalid type: integer `0`, expected unit"},
        {R"("Tunnel")", Source::text, "unknown variant `Tunnel`, expected `tunnel` or `bypass`"},
        {R"({"TUNNEL":null})", Source::text, "unknown variant `TUNNEL`, expected `tunnel` or `bypass`"},
        {R"({})", Source::text, "invalid value: map, expected map with a single key"},
        {R"({"tunnel":null,"bypass":null})", Source::text, "invalid value: map, expected map with a single key"},
        {R"(null)", Source::text, "invalid type: unit value, expected string or map"},
        {R"([0])", Source::text, "invalid type: sequence, expected string or map"},
    };
    for (const Row& row : rows) {
        auto r = read_unit_variant(parsed(row.json), names, row.source);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message, row.outcome) << row.json;
    }
}

TEST(Read, FieldsRefuseRepeatsOnlyInTextTrees) {
    // The order matters: the callback receives the index of the key in this array, so 1 stands for
    // "b". The key "x" is not listed and is passed over without a failure.
    const std::array<std::string_view, 2> fields{"a", "b"};
    Value v = parsed(R"({"x":[1],"b":2,"a":1,"b":3})");
    std::uint64_t b = 0;
    auto read = [&](std::size_t k, const Value& value) -> Read<void> {
        if (k == 1) {
            QIRV_TRY(b, read_u64(value));
        }
        return ok();
    };
    auto text = read_fields(v, fields, Source::text, read);
    EXPECT_EQ(failure(text), "duplicate field `b`");
    // Here the repeat is accepted and the callback runs for both, so the later 3 replaces the
    // earlier 2 in b.
    auto value = read_fields(v, fields, Source::value, read);
    ASSERT_TRUE(value);
    EXPECT_EQ(b, 3u);
    // The result tells for each listed field, in the array's order, whether it was seen. Callers
    // can find missing fields from it.
    EXPECT_TRUE((*value)[0] && (*value)[1]);
}

// A refused number is located at its end, but a refused array or object at its begin, before its
// contents.
TEST(Read, TypeFailurePositionFollowsSerde) {
    auto r = parse(R"({"a": 12, "b": [1], "c": {}})");
    ASSERT_TRUE(r);
    const auto& m = r.value->members;
    EXPECT_EQ(type_failure_position(m[0].value), (Position{1, 8}));   // after `12`
    EXPECT_EQ(type_failure_position(m[1].value), (Position{1, 15}));  // before `[`
    EXPECT_EQ(type_failure_position(m[2].value), (Position{1, 25}));  // before `{`
}

TEST(Read, FromNlohmannKeepsKindsAndLastKey) {
    // The inner object repeats "k" on purpose. nlohmann::json keeps the last of the two, so the
    // converted tree has one member holding 2.
    auto j = nlohmann::json::parse(R"({"b":[1,-2,2.5,"s",true,null],"a":{"k":1,"k":2},"u":18446744073709551615})");
    Value v = from_nlohmann(j);
    ASSERT_EQ(v.kind, Value::Kind::object);
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[0].key, "a");  // nlohmann::json sorts its keys
    ASSERT_EQ(v.members[0].value.members.size(), 1u);
    EXPECT_EQ(v.members[0].value.members[0].value.unsigned_int, 2u);
    const auto& items = v.members[1].value.items;
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].kind, Value::Kind::unsigned_int);
    EXPECT_EQ(items[1].kind, Value::Kind::signed_int);
    EXPECT_EQ(items[1].signed_int, -2);
    EXPECT_EQ(items[2].kind, Value::Kind::floating);
    EXPECT_EQ(items[3].string, "s");
    EXPECT_TRUE(items[4].boolean);
    EXPECT_TRUE(items[5].is_null());
    EXPECT_EQ(v.members[2].value.unsigned_int, 18446744073709551615u);
    // A non-negative integer built in code is still an unsigned integer.
    EXPECT_EQ(from_nlohmann(nlohmann::json(std::int64_t{5})).kind, Value::Kind::unsigned_int);
}

}  // namespace
}  // namespace qirv::json
