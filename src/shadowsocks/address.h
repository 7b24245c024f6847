#pragma once
// The target address that leads every Shadowsocks request and every UDP
// datagram, in SOCKS5 form: 0x01 + 4-byte IPv4, 0x03 + length + name
// (1..255 bytes), or 0x04 + 16-byte IPv6, then the port big-endian.

#include "core/result.h"
#include "text/ip.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace qirv::shadowsocks {

struct Target {
    std::variant<text::IpAddress, std::string> host;  // an address or a domain name
    std::uint16_t port = 0;

    static Target address(text::IpAddress ip, std::uint16_t port) { return Target{ip, port}; }
    static Target domain(std::string name, std::uint16_t port) { return Target{std::move(name), port}; }

    const text::IpAddress* ip() const { return std::get_if<text::IpAddress>(&host); }
    // "1.2.3.4:80", "[::1]:53", "example.com:443".
    std::string to_string() const;

    friend bool operator==(const Target&, const Target&) = default;
};

inline constexpr std::size_t MAX_ADDRESS_SIZE = 1 + 1 + 255 + 2;

// The header's length for `t`.
std::size_t address_size(const Target& t);
// Writes the header into `out` (at least address_size(t) bytes). Fails with
// "domain name of {} bytes does not fit a Shadowsocks address" for an empty
// or over-long name.
Result<std::size_t> write_address(const Target& t, std::span<std::uint8_t> out);
// Reads a header from the front of `in`: the target and the header's length.
// Fails with "truncated address" or "unknown address type {}".
Result<std::pair<Target, std::size_t>> read_address(std::span<const std::uint8_t> in);

}  // namespace qirv::shadowsocks
