#pragma once
// IP networks as plain values: an address with its host bits cleared and a
// prefix length, read from text one way and written one way, and the IPv4
// netmask of a length.

#include "core/result.h"
#include "text/ip.h"

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::text {

struct IpPrefix {
    IpAddress network;  // host bits cleared
    unsigned length = 0;

    // `address`/`length` with the host bits cleared; nothing when the length
    // is more than the family has.
    static std::optional<IpPrefix> of(const IpAddress& address, unsigned length);
    // The address alone: /32, /128.
    static IpPrefix host(const IpAddress& address);

    bool is_v4() const { return network.is_v4(); }
    bool is_v6() const { return network.is_v6(); }

    // "10.0.0.0/8", "2001:db8::/32".
    std::string to_string() const;

    // Addresses first (IPv4 before IPv6), then lengths.
    friend auto operator<=>(const IpPrefix&, const IpPrefix&) = default;
};

// How the text of a prefix may be written. Both take "a.b.c.d/n", "x::/n"
// (any address of the network) and a bare address as its host prefix.
enum class PrefixSpelling {
    // Nothing else: the length one to three digits. What a program hands over.
    exact,
    // As a person types it: white space around the whole, the address and
    // the length, and the length with a "+" or leading zeros.
    typed,
};

// Fails with "invalid IP prefix syntax", also for a length beyond the family's.
Result<IpPrefix> parse_ip_prefix(std::string_view text, PrefixSpelling spelling = PrefixSpelling::exact);

// The IPv4 netmask of a length (at most 32): 24 gives 255.255.255.0.
IpAddress ipv4_netmask(unsigned length);
// 255.255.255.0 gives 24; nothing for an IPv6 address or a mask whose ones
// are not contiguous.
std::optional<unsigned> ipv4_netmask_length(const IpAddress& mask);

}  // namespace qirv::text
