/*
 * Tests the JSON writer, which appends compact text to a string owned by the caller. String
 * escaping is checked alone and by parsing the output again; the chained calls are then checked
 * for commas, nesting and number limits.
 */
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace qirv::json {
namespace {

std::string as_json_string(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

TEST(Writer, StringEscaping) {
    EXPECT_EQ(as_json_string(""), R"("")");
    EXPECT_EQ(as_json_string("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(as_json_string("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    // The length is needed because the text starts with a NUL.
    EXPECT_EQ(as_json_string(std::string("\0\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
    // The solidus, DEL and non-ASCII text are copied.
    EXPECT_EQ(as_json_string("/\x7f\xc3\xa9\xf0\x9f\x98\x80"), "\"/\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
}

// Covers all 128 ASCII bytes plus a two-byte and a three-byte UTF-8 sequence, so an escape that
// the parser reads differently is noticed.
TEST(Writer, StringsReadBackUnchanged) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    all += "\xc3\xa9\xe2\x82\xac";
    auto r = parse(as_json_string(all));
    ASSERT_TRUE(r) << r.failure.text();
    EXPECT_EQ(r.value->string, all);
}

TEST(Writer, CompactMembersInCallOrder) {
    std::string out;
    Writer w(out);
    // The empty object and array inside the list check that a comma follows a closed container and
    // that none appears within an empty one. An empty optional is written as null; its key is not
    // left out.
    w.begin_object()
        .member("kind", "status")
        .key("list")
        .begin_array()
        .value(1)
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .null()
        .end_array()
        .member("max", std::numeric_limits<std::uint64_t>::max())
        .member("min", std::numeric_limits<std::int64_t>::min())
        .member("none", std::optional<std::uint16_t>{})
        .member("some", std::optional<std::uint16_t>{7})
        .member("flag", false)
        .key("raw")
        .raw(R"({"a":1})")
        .end_object();
    EXPECT_EQ(out, R"({"kind":"status","list":[1,{},[],null],"max":18446744073709551615,)"
                   R"("min":-9223372036854775808,"none":null,"some":7,"flag":false,"raw":{"a":1}})");
}

TEST(Writer, TopLevelValues) {
    std::string out;
    // The writer is a temporary; the text stays in out after it is gone.
    Writer(out).value("x");
    EXPECT_EQ(out, R"("x")");
}

}  // namespace
}  // namespace qirv::json
