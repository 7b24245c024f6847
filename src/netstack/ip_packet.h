#pragma once
// IPv4 packets the stack builds itself: UDP datagrams to the application as
// if from their remote, cut into fragments when larger than the device's MTU.
// Pure functions.

#include "text/ip.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qirv::netstack {

inline constexpr std::size_t IPV4_HEADER = 20;
inline constexpr std::size_t UDP_HEADER = 8;
inline constexpr std::size_t MAX_UDP_PAYLOAD = 65535 - IPV4_HEADER - UDP_HEADER;

// Writes one IPv4 UDP packet (checksums set, the identification `id`, no
// fragmentation) into `out`: its length, or 0 when it does not fit or the
// addresses are not IPv4.
std::size_t write_udp4(std::span<std::uint8_t> out, const text::SocketAddress& from, const text::SocketAddress& to,
                       std::span<const std::uint8_t> payload, std::uint16_t id);

// Cuts an IPv4 packet into fragments of at most `mtu` bytes, handing each to
// `sink`, built in `scratch` (at least `mtu` bytes). A packet that fits goes
// to the sink as it is. False (and nothing handed on) when the packet carries
// "don't fragment" and does not fit, or `mtu` leaves no room for data.
template <class Sink>
bool fragment_ipv4(std::span<const std::uint8_t> packet, std::size_t mtu, std::span<std::uint8_t> scratch, Sink&& sink);

// A UDP datagram read from an IPv4 packet whose header is in `packet`.
struct UdpView {
    text::SocketAddress source;
    text::SocketAddress destination;
    std::span<const std::uint8_t> payload;
};
// Null for anything that is not a whole, well-formed IPv4 UDP datagram with
// a correct (or absent) UDP checksum.
std::optional<UdpView> read_udp4(std::span<const std::uint8_t> packet);

// The IPv4 header checksum of `header` (its checksum field counted as zero).
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header);

// ---- template body ----

template <class Sink>
bool fragment_ipv4(std::span<const std::uint8_t> packet, std::size_t mtu, std::span<std::uint8_t> scratch, Sink&& sink) {
    if (packet.size() <= mtu) {
        sink(packet);
        return true;
    }
    const std::size_t header = std::size_t(packet[0] & 0x0f) * 4;
    if (packet.size() < header || (packet[6] & 0x40) || mtu < header + 8 || scratch.size() < mtu) return false;
    const std::size_t per = (mtu - header) / 8 * 8;
    const std::size_t data = packet.size() - header;
    const std::size_t base = (std::size_t(packet[6] & 0x1f) << 8 | packet[7]) * 8;
    const bool more_after = packet[6] & 0x20;
    for (std::size_t off = 0; off < data; off += per) {
        const std::size_t n = std::min(per, data - off);
        std::copy_n(packet.data(), header, scratch.data());
        std::copy_n(packet.data() + header + off, n, scratch.data() + header);
        const std::size_t total = header + n;
        scratch[2] = std::uint8_t(total >> 8);
        scratch[3] = std::uint8_t(total);
        const std::size_t units = (base + off) / 8;
        const bool more = more_after || off + n < data;
        scratch[6] = std::uint8_t((more ? 0x20 : 0) | ((units >> 8) & 0x1f));
        scratch[7] = std::uint8_t(units);
        scratch[10] = scratch[11] = 0;
        const std::uint16_t sum = ipv4_header_checksum(std::span<const std::uint8_t>(scratch.data(), header));
        scratch[10] = std::uint8_t(sum >> 8);
        scratch[11] = std::uint8_t(sum);
        sink(std::span<const std::uint8_t>(scratch.data(), total));
    }
    return true;
}

}  // namespace qirv::netstack
