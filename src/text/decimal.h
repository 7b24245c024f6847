#pragma once
// Unsigned decimal numbers read strictly: an optional "+", then digits only,
// no white space, and none when the value overflows the type.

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

}  // namespace qirv::text
