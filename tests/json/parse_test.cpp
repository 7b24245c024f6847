/*
 * Exercises the JSON parser from both sides: malformed texts with the exact message and position
 * they must give, and valid texts with the tree they must produce. A successful parse yields a
 * value whose kind tells which field holds its content, and which also records where it began and
 * ended. A failed parse yields a failure that joins its description and position into one text.
 * Limits on depth and on the number of values are passed in through options.
 */
#include "json/describe.h"
#include "case_names.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace qirv::json {
namespace {

struct Malformed {
    std::string text;
    std::string failure;  // description and position, as callers show them

    // GoogleTest finds this by argument-dependent lookup and uses it to print the parameter.
    // Quoting keeps control bytes and invalid text readable in the output.
    friend void PrintTo(const Malformed& m, std::ostream* os) { *os << debug_quoted(m.text); }
};

class ParseFailure : public ::testing::TestWithParam<Malformed> {};

// The result is asserted to be a failure first, since the failure text has no meaning after a
// successful parse.
TEST_P(ParseFailure, DescribesAndLocates) {
    auto r = parse(GetParam().text);
    ASSERT_FALSE(r) << GetParam().text;
    EXPECT_EQ(r.failure.text(), GetParam().failure) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseFailure,
    ::testing::Values(
        // Empty and blank texts: the column counts what was read.
        Malformed{"", "EOF while parsing a value at line 1 column 0"},
        Malformed{"   ", "EOF while parsing a value at line 1 column 3"},
        Malformed{" \n\t", "EOF while parsing a value at line 2 column 1"},
        Malformed{"x", "expected value at line 1 column 1"},
        Malformed{"\xff", "expected value at line 1 column 1"},
        Malformed{"nul", "EOF while parsing a value at line 1 column 3"},
        Malformed{"nulx", "expected ident at line 1 column 4"},
        Malformed{"True", "expected value at line 1 column 1"},
        Malformed{"1 2", "trailing characters at line 1 column 3"},
        Malformed{"{} x", "trailing characters at line 1 column 4"},
        // Arrays.
        Malformed{"[", "EOF while parsing a list at line 1 column 1"},
        Malformed{"[1", "EOF while parsing a list at line 1 column 2"},
        Malformed{"[1,", "EOF while parsing a value at line 1 column 3"},
        Malformed{"[1,]", "trailing comma at line 1 column 4"},
        Malformed{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Malformed{"[,1]", "expected value at line 1 column 2"},
        // Objects.
        Malformed{"{", "EOF while parsing an object at line 1 column 1"},
        Malformed{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Malformed{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Malformed{"{\"a\":}", "expected value at line 1 column 6"},
        Malformed{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Malformed{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        Malformed{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Malformed{"{1:2}", "key must be a string at line 1 column 2"},
        Malformed{"{,}", "key must be a string at line 1 column 2"},
        Malformed{"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        // Strings.
        Malformed{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Malformed{"\"a\\x\"", "invalid escape at line 1 column 4"},
        Malformed{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Malformed{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        Malformed{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Malformed{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        Malformed{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        Malformed{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Malformed{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Malformed{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Malformed{"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
        Malformed{"\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
        // Numbers.
        Malformed{"01", "invalid number at line 1 column 2"},
        Malformed{"-", "EOF while parsing a value at line 1 column 1"},
        Malformed{"-a", "invalid number at line 1 column 2"},
        Malformed{"1.", "EOF while parsing a value at line 1 column 2"},
        Malformed{"1.a", "invalid number at line 1 column 3"},
        Malformed{"1e", "EOF while parsing a value at line 1 column 2"},
        Malformed{"1e+", "EOF while parsing a value at line 1 column 3"},
        Malformed{"1ea", "invalid number at line 1 column 3"},
        Malformed{"+1", "expected value at line 1 column 1"},
        Malformed{"1e400", "number out of range at line 1 column 5"},
        Malformed{"[-1e400]", "number out of range at line 1 column 7"},
        Malformed{"1e99999999999", "number out of range at line 1 column 12"},
        Malformed{std::string(400, '9'), "number out of range at line 1 column 400"}),
    [](const auto& info) { return test_names::spelled(info.param.text); });

// Containers count as values and keys do not. [1,2,3] makes four, the array and its three numbers,
// and {"a":[1,2]} also makes four. In [1,2,3,4] the last number is the fifth value, and its byte
// is column 8.
TEST(Parse, ValueLimitCountsEveryValue) {
    ParseOptions o;
    o.max_values = 4;
    EXPECT_TRUE(parse("[1,2,3]", o));
    EXPECT_TRUE(parse(R"({"a":[1,2]})", o));
    auto r = parse("[1,2,3,4]", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure.text(), "too many values at line 1 column 8");
    r = parse(R"({"a":1,"b":{"c":2,"d":3}})", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure.description, "too many values");
    // Over 120,000 bytes of text pass under the same limit of four, because blanks are not values
    // and this is a single empty array.
    EXPECT_TRUE(parse(std::string(100000, ' ') + "[" + std::string(20000, ' ') + "]", o));
}

// The refusal comes at the opening bracket of level 128, hence column 128, without waiting for the
// closing brackets. Recursion therefore stays bounded however deep the text goes.
TEST(Parse, DepthLimitAdmits127LevelsAndRefusesThe128th) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    std::string deep = std::string(128, '[') + std::string(128, ']');
    auto r = parse(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure.text(), "recursion limit exceeded at line 1 column 128");

    // Objects use up levels just as arrays do. The number in the middle adds none, or 127 objects
    // around it would be refused.
    std::string objects;
    for (int k = 0; k < 127; ++k) objects += "{\"a\":";
    objects += '1';
    objects.append(127, '}');
    EXPECT_TRUE(parse(objects));

    // A smaller limit counts the same way.
    EXPECT_TRUE(parse("[[1]]", ParseOptions{3}));
    // The limit names the first level that is refused: with 3, two nested arrays pass and the
    // third fails, as 128 refuses level 128 by default.
    EXPECT_FALSE(parse("[[[1]]]", ParseOptions{3}));
}

// An integer keeps an integer kind as long as 64 bits can hold it, unsigned when non-negative and
// signed when negative. A fraction or an exponent makes it floating, even for whole values such as
// 1.0 and 1e2.
TEST(Parse, NumbersKeepTheirKinds) {
    auto num = [](const char* text) { return *parse(text).value; };
    EXPECT_EQ(num("0").kind, Value::Kind::unsigned_int);
    EXPECT_EQ(num("18446744073709551615").unsigned_int, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(num("18446744073709551615").kind, Value::Kind::unsigned_int);
    // One more than the largest unsigned 64-bit integer: the number is not refused but falls back
    // to a double.
    EXPECT_EQ(num("18446744073709551616").kind, Value::Kind::floating);
    EXPECT_DOUBLE_EQ(num("18446744073709551616").floating, 18446744073709551616.0);
    EXPECT_EQ(num("-9223372036854775808").kind, Value::Kind::signed_int);
    EXPECT_EQ(num("-9223372036854775808").signed_int, std::numeric_limits<std::int64_t>::min());
    // The same fallback one below the smallest signed integer.
    EXPECT_EQ(num("-9223372036854775809").kind, Value::Kind::floating);
    EXPECT_EQ(num("-1").signed_int, -1);
    // serde_json reads "-0" as the float -0.0, not as an integer.
    EXPECT_EQ(num("-0").kind, Value::Kind::floating);
    // The sign bit is tested because -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(num("-0").floating));
    EXPECT_EQ(num("1.0").kind, Value::Kind::floating);
    EXPECT_EQ(num("1e2").kind, Value::Kind::floating);
    EXPECT_DOUBLE_EQ(num("1E+2").floating, 100.0);
    EXPECT_DOUBLE_EQ(num("-2.5e-3").floating, -0.0025);
    EXPECT_DOUBLE_EQ(num("0.1").floating, 0.1);
    // Too small a number becomes zero, unlike 1e400, which is too large and fails.
    EXPECT_EQ(num("1e-400").floating, 0.0);
    // A zero mantissa stays zero whatever the exponent, so a huge exponent alone must not lead to
    // an out of range failure.
    EXPECT_EQ(num("0e99999999999").floating, 0.0);
    EXPECT_EQ(num("1.5e-99999999999").floating, 0.0);
}

TEST(Parse, StringsDecodeEscapesAndSurrogatePairs) {
    auto str = [](const char* text) { return parse(text).value->string; };
    EXPECT_EQ(str(R"("\"\\\/\b\f\n\r\t")"), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(str(R"("\u00e9\u00E9")"), "\xc3\xa9\xc3\xa9");
    // The two escapes form one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which takes
    // four bytes in UTF-8.
    EXPECT_EQ(str(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
    // Built by length, because a literal "\0" would convert to an empty string.
    EXPECT_EQ(str(R"("\u0000")"), std::string(1, '\0'));
    EXPECT_EQ(str("\"caf\xc3\xa9 \xe2\x82\xac\""), "caf\xc3\xa9 \xe2\x82\xac");
    // DEL may stand unescaped; the control characters refused in strings end at 0x1F.
    EXPECT_EQ(str("\"\x7f\""), "\x7f");
}

// The parser neither merges nor refuses repeated keys. That decision is left to the code reading
// the tree, which needs the position after each key to locate a repeat.
TEST(Parse, RepeatedKeysStayInOrderWithPositions) {
    auto r = parse(R"({"a":1, "a" :[true, null],"b":"x"})");
    ASSERT_TRUE(r) << r.failure.text();
    const Value& v = *r.value;
    ASSERT_EQ(v.kind, Value::Kind::object);
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[0].key, "a");
    EXPECT_EQ(v.members[1].key, "a");
    EXPECT_EQ(v.members[2].key, "b");
    EXPECT_EQ(v.members[0].value.unsigned_int, 1u);
    // Four bytes, the brace and the quoted key, have been read when the key ends.
    EXPECT_EQ(v.members[0].key_end, (Position{1, 4}));
    EXPECT_EQ(v.members[1].key_end, (Position{1, 11}));
    // A value begins where its first byte is read and ends after its last.
    EXPECT_EQ(v.members[1].value.begin, (Position{1, 13}));
    // The end includes the closing bracket, the 25th byte, while the begin of 13 counts the bytes
    // before the opening one.
    EXPECT_EQ(v.members[1].value.end, (Position{1, 25}));
    EXPECT_EQ(v.members[1].value.items[1].begin, (Position{1, 20}));
    EXPECT_EQ(v.begin, (Position{1, 0}));
    EXPECT_EQ(v.end, (Position{1, 34}));
}

TEST(Parse, PositionsFollowLines) {
    auto r = parse(" \n {\n  \"k\": \"v\"\n}\n ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value->begin, (Position{2, 1}));
    EXPECT_EQ(r.value->end, (Position{4, 1}));
    EXPECT_EQ(r.value->members[0].value.begin, (Position{3, 7}));
    EXPECT_EQ(r.value->members[0].value.end, (Position{3, 10}));
}

// With no position there is no "at line" suffix, and the error made from the failure carries the
// same text.
TEST(Parse, FailureWithoutPositionIsTheDescription) {
    Failure f{"missing field `kind`", std::nullopt};
    EXPECT_EQ(f.text(), "missing field `kind`");
    EXPECT_EQ(f.to_error().message, "missing field `kind`");
}

}  // namespace
}  // namespace qirv::json
