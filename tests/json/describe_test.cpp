/*
 * Pins the exact wording of messages about JSON values and decoding failures. Sample texts go
 * through the parser first, so the descriptions depend on the kind the parser gave each value. The
 * describing functions are then called directly and their results compared character for
 * character, which makes a change in punctuation or quoting fail here.
 */
#include "json/describe.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qirv::json {
namespace {

// Dereferences the result unchecked, so the text must be valid JSON.
Value parsed(const char* text) { return *parse(text).value; }

TEST(Describe, FoundValuesInSerdeWords) {
    struct Row {
        const char* json;
        const char* found;
    };
    // The kind decides the words, not the numeric value: 443.0 is whole but stays a floating
    // point. Large and small floats are written out in digits, without an exponent.
    const Row rows[] = {
        {"null", "unit value"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-1", "integer `-1`"},
        {"1.5", "floating point `1.5`"},
        {"443.0", "floating point `443.0`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"-0.0", "floating point `-0.0`"},
        {R"("x")", R"(string "x")"},
        {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const Row& row : rows) EXPECT_EQ(unexpected(parsed(row.json)), row.found) << row.json;
}

TEST(Describe, Templates) {
    EXPECT_EQ(invalid_type(parsed("null"), "a string"), "invalid type: unit value, expected a string");
    EXPECT_EQ(invalid_value(parsed("65536"), "u16"), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(invalid_length(5, "struct VpnStatus with 6 elements"),
              "invalid length 5, expected struct VpnStatus with 6 elements");
    EXPECT_EQ(missing_field("killSwitch"), "missing field `killSwitch`");
    EXPECT_EQ(duplicate_field("nets"), "duplicate field `nets`");
}

// The wording depends on how many names there are: none, one, two joined by "or", or a list after
// "one of".
TEST(Describe, UnknownVariantListsTheNames) {
    EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
    EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("Tunnel", {"tunnel", "bypass"}), "unknown variant `Tunnel`, expected `tunnel` or `bypass`");
    EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(Describe, QuotedEscapesLikeRustDebug) {
    EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
    // The length is given because the text holds a NUL, at which a plain C string would end.
    EXPECT_EQ(debug_quoted(std::string("q\"b\\t\tr\rn\nz\0.", 13)), R"("q\"b\\t\tr\rn\nz\0.")");
    EXPECT_EQ(debug_quoted("\x01\x1f\x7f"), R"("\u{1}\u{1f}\u{7f}")");
    // Non-ASCII letters stand as they are; invisible ones are escaped.
    EXPECT_EQ(debug_quoted("caf\xc3\xa9 \xd0\xb6"), "\"caf\xc3\xa9 \xd0\xb6\"");
    // The literals are split because b and c are hex digits and would otherwise be taken into the
    // escape before them.
    EXPECT_EQ(debug_quoted("a\xc2\xa0" "b\xe2\x80\x8b" "c\xef\xbb\xbf"), R"("a\u{a0}b\u{200b}c\u{feff}")");
    EXPECT_EQ(debug_quoted("'/"), "\"'/\"");
}

TEST(Describe, FloatTextIsShortestWithDecimalPoint) {
    EXPECT_EQ(float_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(float_text(1.0), "1.0");
    EXPECT_EQ(float_text(0.0), "0.0");
    EXPECT_EQ(float_text(123.456), "123.456");
    // The shortest digits that identify 2^64 are 18446744073709552; zeros fill the rest, so the
    // text differs from the exact 18446744073709551616.
    EXPECT_EQ(float_text(1.8446744073709552e19), "18446744073709552000.0");
    EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
}

}  // namespace
}  // namespace qirv::json
