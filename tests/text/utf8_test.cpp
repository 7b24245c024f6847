/*
 * Checks UTF-8 validation, decoding one code point at a time, trimming and lossy conversion with
 * byte strings taken from the edges of the encoding. Validation is tested through its fault
 * description, its yes-or-no form and its byte offset, which have to agree.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qirv::text {
namespace {

// "ok", or the fault as described to users.
std::string check(std::string_view s) {
    // A value here means a fault, and good text gives none, the reverse of the address parsers'
    // results.
    auto e = check_utf8(s);
    return e ? e->describe() : "ok";
}

// The length in a message counts the bytes that could still start a character. In ab E2 82 x, E2
// 82 fits a three-byte character and x breaks it, giving 2 bytes from index 2. If the input ends
// there instead, the fault is "incomplete".
TEST(Utf8, AcceptsAndRefusesAtTheBoundaries) {
    const struct {
        std::string_view in;
        std::string want;
    } cases[] = {
        {"", "ok"},
        {"plain ascii\x7f", "ok"},
        {"\xc2\x80", "ok"},                  // U+0080, smallest two-byte
        {"\xdf\xbf", "ok"},                  // U+07FF
        {"\xe0\xa0\x80", "ok"},              // U+0800, smallest three-byte
        {"\xed\x9f\xbf", "ok"},              // U+D7FF, just below the surrogates
        {"\xee\x80\x80", "ok"},              // U+E000, just above them
        {"\xef\xbf\xbf", "ok"},              // U+FFFF
        {"\xf0\x90\x80\x80", "ok"},          // U+10000
        {"\xf4\x8f\xbf\xbf", "ok"},          // U+10FFFF, the last code point
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"a\xbf", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong NUL
        {"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xe0\x9f\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong U+07FF
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // U+D800
        {"\xed\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},  // U+DFFF
        {"\xf0\x8f\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong U+FFFF
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // U+110000
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xc3", "incomplete utf-8 byte sequence from index 0"},
        {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xe0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // wrong second byte beats truncation
        {std::string_view("a\0b", 3), "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.in), c.want) << testing::PrintToString(std::string(c.in));
        EXPECT_EQ(is_valid_utf8(c.in), c.want == "ok");
    }
    // The offset counts bytes: h is 0, the two-byte character 1 and 2, llo 3 to 5, so FF is at 6.
    EXPECT_EQ(utf8_error_offset("h\xc3\xa9llo\xff"), 6u);
    EXPECT_EQ(utf8_error_offset("h\xc3\xa9llo"), std::nullopt);
}

TEST(Utf8, NextCodePoint) {
    const std::string_view s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff";
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(s, pos), U'a');
    EXPECT_EQ(next_code_point(s, pos), U'\u00e9');
    EXPECT_EQ(next_code_point(s, pos), U'\u20ac');
    EXPECT_EQ(next_code_point(s, pos), U'\U0001F600');
    EXPECT_EQ(pos, 10u);
    // A bad byte yields nullopt and leaves pos at 10, after characters of 1, 2, 3 and 4 bytes. The
    // end of the input gives nullopt too, so a caller has to compare pos with the size to tell the
    // two apart.
    EXPECT_EQ(next_code_point(s, pos), std::nullopt);
    EXPECT_EQ(pos, 10u);
    pos = s.size();
    EXPECT_EQ(next_code_point(s, pos), std::nullopt);
}

TEST(Utf8, TrimAndLossyDecode) {
    EXPECT_EQ(trim_white_space(" \t a b \r\n"), "a b");
    // White space is meant in the Unicode sense. A byte that isn't valid UTF-8 counts as content
    // and ends the trimming.
    EXPECT_EQ(trim_white_space("\u3000\u00a0x\u2028"), "x");
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(trim_white_space("  "), "");
    EXPECT_EQ(trim_white_space(""), "");

    EXPECT_EQ(to_utf8_lossy("plain \u00e9"), "plain \u00e9");
    // The literal is split because b is a hex digit and would be read as part of the \xff escape.
    EXPECT_EQ(to_utf8_lossy("a\xff" "b"), "a\ufffd" "b");
    EXPECT_EQ(to_utf8_lossy("\xc3"), "\ufffd");
}

}  // namespace
}  // namespace qirv::text
