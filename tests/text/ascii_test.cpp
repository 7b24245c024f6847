/*
 * Checks the ASCII splitting and case helpers and the big-endian readers and writers against
 * literal results. Splitters are compared as whole lists, so a lost or added empty item fails.
 * Bytes from 0x80 up must pass through untouched, being neither white space nor letters here.
 */
#include "text/ascii.h"
#include "text/big_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qirv::text {
namespace {

using Views = std::vector<std::string_view>;

TEST(Ascii, LinesDropTheirEndingAndKeepEmptyOnes) {
    struct Case {
        std::string_view text;
        Views lines;
    };
    // A newline ends a line and doesn't open another: "one\n" is one line, "\n" is one empty line,
    // and empty text has none.
    const std::vector<Case> cases = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"a\rb\n", {"a\rb"}},  // only a "\r" before the "\n" goes
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(Ascii, FieldsAreSeparatedByRunsOfWhiteSpace) {
    EXPECT_EQ(split_fields("  0.0.0.0\t 10.8.0.1  \r"), (Views{"0.0.0.0", "10.8.0.1"}));
    EXPECT_EQ(split_fields("\v\f \t"), Views{});
    // The literal is split because "\xa0b" would be read as one longer hex escape.
    EXPECT_EQ(split_fields("a\xc2\xa0" "b"), (Views{"a\xc2\xa0" "b"}));  // no white space outside ASCII
}

TEST(Ascii, CaseFoldingTouchesAsciiLettersOnly) {
    EXPECT_EQ(ascii_lower("OpenVPN.EXE \xc3\x84@[Z]"), "openvpn.exe \xc3\x84@[z]");
    EXPECT_TRUE(equals_ignoring_ascii_case("Loopback Pseudo-Interface 1", "loopback pseudo-interface 1"));
    // The second bytes, 0x84 and 0xa4, differ just by the case bit.
    EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));
    EXPECT_FALSE(equals_ignoring_ascii_case("ab", "abc"));
    EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));  // 0x5b and 0x7b differ by the case bit, but are no letters
}

TEST(BigEndian, ReadsWhatItWrote) {
    std::array<std::uint8_t, 6> b{};
    write_be16(b.data(), 0x1'abcd);  // the low 16 bits
    write_be32(b.data() + 2, 0x01020304);
    EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0xab, 0xcd, 1, 2, 3, 4}));
    EXPECT_EQ(read_be16(b.data()), 0xabcd);
    EXPECT_EQ(read_be32(b.data() + 2), 0x01020304u);
    // High bytes would show a sign extension.
    const std::uint8_t high[] = {0xff, 0xfe, 0xfd, 0xfc};
    EXPECT_EQ(read_be32(high), 0xfffefdfcu);
}

}  // namespace
}  // namespace qirv::text
