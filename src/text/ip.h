#pragma once
// IP addresses and socket addresses as plain values, with strict parsing and
// canonical text (RFC 5952 for IPv6).

#include "core/result.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::text {

struct IpAddress {
    enum class Family { v4, v6 };
    Family family = Family::v4;
    std::array<std::uint8_t, 16> bytes{};  // v4 uses the first 4, network order

    static constexpr IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return IpAddress{Family::v4, {a, b, c, d}};
    }
    static constexpr IpAddress v6(const std::array<std::uint8_t, 16>& bytes) { return IpAddress{Family::v6, bytes}; }

    bool is_v4() const { return family == Family::v4; }
    bool is_v6() const { return family == Family::v6; }

    // IPv4 dotted decimal (no leading zeros); IPv6 RFC 5952 text, an
    // IPv4-mapped address as "::ffff:a.b.c.d".
    std::string to_string() const;

    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// IPv4 dotted decimal (four numbers 0..255, no leading zeros) or IPv6 in
// RFC 4291 text ("::" and a trailing dotted IPv4 part allowed); no brackets,
// prefix length, zone or surrounding spaces. Fails with "invalid IP address syntax".
Result<IpAddress> parse_ip(std::string_view text);

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t zone = 0;  // IPv6 scope id; 0 means none

    // "a.b.c.d:port", "[v6]:port", "[v6%zone]:port" (zone only when not 0).
    std::string to_string() const;

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port" with a decimal zone.
// Fails with "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace qirv::text
