/*
 * Reads unsigned decimals with one 64-bit parser; the narrower readers call it, check their own
 * range and only then cast.
 */
#include "text/decimal.h"

namespace qirv::text {

std::optional<std::uint16_t> parse_u16_decimal(std::string_view text) {
    auto v = parse_u32_decimal(text);
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `v` never wraps: at 1844674407370955161 a next digit 5
        // still fits, a 6 does not.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    auto v = parse_u64_decimal(text);
    if (!v || *v > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> parse_digits(std::string_view text, std::size_t max_digits) {
    // The sign is refused here because the parser below accepts it. Nine digits always fit 32
    // bits.
    if (text.empty() || text.size() > max_digits || text.size() > 9 || text.front() == '+') return std::nullopt;
    return parse_u32_decimal(text);
}

}  // namespace qirv::text
