#pragma once
// Unsigned decimal numbers read strictly: an optional "+", then digits only,
// no white space, and none when the value overflows the type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qirv::text {

// 0 to 65535.
std::optional<std::uint16_t> parse_u16_decimal(std::string_view text);
// 0 to 4294967295.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);
// 0 to 18446744073709551615.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// Digits alone (no sign), one to `max_digits` (at most 9) of them: a count
// or length read from text that bounds how much is read after it.
std::optional<std::uint32_t> parse_digits(std::string_view text, std::size_t max_digits);

}  // namespace qirv::text
