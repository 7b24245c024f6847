/*
 * Checks the decimal parsers at the edges of their widths and against stray bytes. Each text in
 * the first table goes through the 16, 32 and 64-bit parsers, which take one leading "+"; the
 * second table covers the parser that takes digits alone, up to a given count.
 */
#include "text/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qirv::text {
namespace {

struct Case {
    std::string_view in;
    // One column for each parser; nullopt means refused, so 65536 is none for 16 bits and a value
    // for the other two.
    std::optional<std::uint64_t> u16, u32, u64;
};

TEST(Decimal, BoundsSignsAndStrayBytes) {
    constexpr auto none = std::nullopt;
    // The last row gives its length explicitly, as the NUL would otherwise end the text and leave
    // a valid "1".
    const Case cases[] = {
        {"0", 0, 0, 0},
        {"+7", 7, 7, 7},
        {"00080", 80, 80, 80},
        {"65535", 65535, 65535, 65535},
        {"65536", none, 65536, 65536},
        {"4294967295", none, 4294967295u, 4294967295u},
        {"4294967296", none, none, 4294967296u},
        {"18446744073709551615", none, none, UINT64_MAX},
        {"18446744073709551616", none, none, none},
        {"99999999999999999999999", none, none, none},
        {"", none, none, none},
        {"+", none, none, none},
        {"++1", none, none, none},
        {"-1", none, none, none},
        {" 1", none, none, none},
        {"1 ", none, none, none},
        {"1x", none, none, none},
        {"0x10", none, none, none},
        {std::string_view("1\0", 2), none, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto u16 = parse_u16_decimal(c.in);
        const auto u32 = parse_u32_decimal(c.in);
        // Widened so that the narrower results compare with the 64-bit column.
        EXPECT_EQ(u16 ? std::optional<std::uint64_t>(*u16) : std::nullopt, c.u16);
        EXPECT_EQ(u32 ? std::optional<std::uint64_t>(*u32) : std::nullopt, c.u32);
        EXPECT_EQ(parse_u64_decimal(c.in), c.u64);
    }
}

TEST(Decimal, DigitsAloneUpToACount) {
    // The limit counts digits, leading zeros included: "0000001" is refused at 6. Nine digits
    // always fit in 32 bits, ten may not.
    const struct {
        std::string_view in;
        std::size_t max_digits;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 1, 0u},
        {"999999", 6, 999999u},
        {"000001", 6, 1u},
        {"1000000", 6, std::nullopt},
        {"0000001", 6, std::nullopt},
        {"999999999", 9, 999999999u},
        {"1234567890", 10, std::nullopt},  // never more than nine
        {"+1", 6, std::nullopt},
        {"-1", 6, std::nullopt},
        {"", 6, std::nullopt},
        {" 1", 6, std::nullopt},
        {"1 ", 6, std::nullopt},
        {"1;x", 6, std::nullopt},
        {"0x10", 6, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_digits(c.in, c.max_digits), c.value) << c.in;
}

}  // namespace
}  // namespace qirv::text
