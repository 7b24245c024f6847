/*
 * Turns addresses and lengths into networks, broadcast addresses and netmasks, and reads the first
 * two from text. The bit work goes through with_host_bits, which runs over the byte array in
 * network order, so IPv4 and IPv6 share one path and differ only in the count from bits_of. Text
 * becomes an IpAddressWithLength first, host bits kept; a prefix is then taken from it by
 * network().
 */
#include "text/ip_prefix.h"

#include "text/decimal.h"
#include "text/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace qirv::text {
namespace {

unsigned bits_of(const IpAddress& a) { return a.is_v4() ? 32 : 128; }

// `a` with the bits after the first `length` cleared, or set.
IpAddress with_host_bits(IpAddress a, unsigned length, bool set) {
    // Only the family's own bytes change. For IPv4 the last 12 stay as they came, and the
    // defaulted comparison of addresses does look at them.
    for (unsigned i = 0; i < bits_of(a) / 8; ++i) {
        // Signed, so that a byte past the prefix goes negative and clamps to 0 instead of
        // wrapping. For length 20 the IPv4 bytes keep 8, 8, 4 and 0 bits, which makes host 0x00,
        // 0x00, 0x0f and 0xff.
        const int keep = std::clamp(static_cast<int>(length) - static_cast<int>(i * 8), 0, 8);
        const auto host = static_cast<std::uint8_t>(0xffu >> keep);
        a.bytes[i] = set ? static_cast<std::uint8_t>(a.bytes[i] | host) : static_cast<std::uint8_t>(a.bytes[i] & ~host);
    }
    return a;
}

// "128", the longest length there is, has three.
constexpr std::size_t LENGTH_DIGITS = 3;

}  // namespace

std::optional<IpPrefix> IpPrefix::of(const IpAddress& address, unsigned length) {
    if (length > bits_of(address)) return std::nullopt;
    return IpPrefix{with_host_bits(address, length, false), length};
}

IpPrefix IpPrefix::host(const IpAddress& address) { return IpPrefix{address, bits_of(address)}; }

std::string IpPrefix::to_string() const { return fmt::format("{}/{}", network.to_string(), length); }

std::optional<IpAddressWithLength> IpAddressWithLength::of(const IpAddress& address, unsigned length) {
    if (length > bits_of(address)) return std::nullopt;
    return IpAddressWithLength{address, length};
}

IpAddressWithLength IpAddressWithLength::host(const IpAddress& address) {
    return IpAddressWithLength{address, bits_of(address)};
}

std::optional<IpAddressWithLength> IpAddressWithLength::with_netmask(const IpAddress& address, const IpAddress& mask) {
    if (address.family != mask.family) return std::nullopt;
    unsigned ones = 0;
    for (unsigned i = 0; i < bits_of(mask) / 8; ++i) ones += static_cast<unsigned>(std::popcount(mask.bytes[i]));
    return IpAddressWithLength{address, ones};
}

// length is a public field and can be set past the family's; the min keeps of() from returning
// nothing, which the dereference relies on.
IpPrefix IpAddressWithLength::network() const { return *IpPrefix::of(address, std::min(length, bits_of(address))); }

IpPrefix IpAddressWithLength::host_route() const { return IpPrefix::host(address); }

std::optional<IpAddress> IpAddressWithLength::broadcast() const {
    if (!is_v4() || length > 30) return std::nullopt;
    return with_host_bits(address, length, true);
}

std::string IpAddressWithLength::to_string() const { return fmt::format("{}/{}", address.to_string(), length); }

Result<IpAddressWithLength> parse_ip_address_with_length(std::string_view text, PrefixSpelling spelling,
                                                         BareAddress bare) {
    const auto fail = [] { return err("invalid IP prefix syntax"); };
    const bool typed = spelling == PrefixSpelling::typed;
    if (typed) text = trim_white_space(text);
    const auto slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    auto ip = parse_ip(typed ? trim_white_space(address) : address);
    if (!ip) return fail();
    if (slash == std::string_view::npos) {
        if (bare == BareAddress::refused) return fail();
        return IpAddressWithLength::host(*ip);
    }
    const std::string_view length = text.substr(slash + 1);
    auto n = typed ? parse_u32_decimal(trim_white_space(length)) : parse_digits(length, LENGTH_DIGITS);
    // An unreadable number and a length beyond the family's, such as 33 for IPv4, both end as
    // nullopt and share one failure.
    auto read = n ? IpAddressWithLength::of(*ip, *n) : std::nullopt;
    if (!read) return fail();
    return *read;
}

Result<IpPrefix> parse_ip_prefix(std::string_view text, PrefixSpelling spelling) {
    QIRV_TRY(const auto read, parse_ip_address_with_length(text, spelling));
    return read.network();
}

IpAddress ipv4_netmask(unsigned length) {
    // The ones of a mask are the network bits of the all-ones address.
    return IpPrefix::of(IpAddress::v4(255, 255, 255, 255), std::min(length, 32u))->network;
}

std::optional<unsigned> ipv4_netmask_length(const IpAddress& mask) {
    if (!mask.is_v4()) return std::nullopt;
    unsigned ones = 0;
    while (ones < 32 && (mask.bytes[ones / 8] & (0x80u >> (ones % 8)))) ++ones;
    if (ipv4_netmask(ones) != mask) return std::nullopt;
    return ones;
}

}  // namespace qirv::text
