#pragma once
// IP networks as plain values: an address with its host bits cleared and a
// prefix length; an address with the length of its network, host bits kept
// (an interface's address); both read from text one way and written one way,
// and the arithmetic on them: networks, broadcast addresses, IPv4 netmasks.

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

// An address with the length of the network it belongs to, as an interface
// holds it: 10.8.0.6/24 is the address 10.8.0.6 in 10.8.0.0/24.
struct IpAddressWithLength {
    IpAddress address;  // host bits kept
    unsigned length = 0;  // at most the family's

    // Nothing when the length is more than the family has.
    static std::optional<IpAddressWithLength> of(const IpAddress& address, unsigned length);
    // The address alone: /32, /128.
    static IpAddressWithLength host(const IpAddress& address);
    // With the netmask a system lists beside it (getifaddrs): its length is
    // the count of the mask's ones, also of ones no system sets apart.
    // Nothing when the mask is of the other family.
    static std::optional<IpAddressWithLength> with_netmask(const IpAddress& address, const IpAddress& mask);

    bool is_v4() const { return address.is_v4(); }
    bool is_v6() const { return address.is_v6(); }

    // The network it belongs to: 10.8.0.0/24.
    IpPrefix network() const;
    // The route to the address alone: 10.8.0.6/32.
    IpPrefix host_route() const;
    // The last address of its network: 10.8.0.255. Nothing for IPv6, which
    // has none, and for an IPv4 network too small to keep one apart (/31, /32).
    std::optional<IpAddress> broadcast() const;

    // "10.8.0.6/24", "fd00::6/64".
    std::string to_string() const;

    friend auto operator<=>(const IpAddressWithLength&, const IpAddressWithLength&) = default;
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

// Whether a bare address, without "/<length>", reads as its host (/32, /128).
enum class BareAddress { host, refused };

// Both fail with "invalid IP prefix syntax", also for a length beyond the
// family's. A prefix is the network of the address read.
Result<IpAddressWithLength> parse_ip_address_with_length(std::string_view text,
                                                         PrefixSpelling spelling = PrefixSpelling::exact,
                                                         BareAddress bare = BareAddress::host);
Result<IpPrefix> parse_ip_prefix(std::string_view text, PrefixSpelling spelling = PrefixSpelling::exact);

// The IPv4 netmask of a length (at most 32): 24 gives 255.255.255.0.
IpAddress ipv4_netmask(unsigned length);
// 255.255.255.0 gives 24; nothing for an IPv6 address or a mask whose ones
// are not contiguous.
std::optional<unsigned> ipv4_netmask_length(const IpAddress& mask);

}  // namespace qirv::text
