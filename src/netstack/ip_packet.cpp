/*
 * Builds and parses the IPv4 UDP packets exchanged with the application. write_udp4 lays out both
 * headers and the payload in the caller's buffer and fills in the two checksums; read_udp4 checks
 * lengths, protocol and checksums, then returns a view whose payload points into the packet it was
 * given, so that memory must outlive the view. Both rely on ipv4_header_checksum, and nothing is
 * kept between calls.
 */
#include "netstack/ip_packet.h"

#include "platform/tun_offload.h"
#include "text/big_endian.h"

#include <cstring>

namespace qirv::netstack {
namespace {

namespace sum = platform::tun_offload;

using text::read_be16;
using text::write_be16;

}  // namespace

// Sums bytes 0 to 9 and then everything from byte 12, so whatever the checksum field at 10 and 11
// holds is left out. That lets read_udp4 compare the result directly with the stored field.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) {
    std::uint64_t s = sum::checksum_add(header.first(std::min<std::size_t>(header.size(), 10)));
    if (header.size() > 12) s = sum::checksum_add(header.subspan(12), s);
    return std::uint16_t(~sum::checksum_fold(s));
}

std::size_t write_udp4(std::span<std::uint8_t> out, const text::SocketAddress& from, const text::SocketAddress& to,
                       std::span<const std::uint8_t> payload, std::uint16_t id) {
    if (!from.ip.is_v4() || !to.ip.is_v4() || payload.size() > MAX_UDP_PAYLOAD) return 0;
    const std::size_t total = IPV4_HEADER + UDP_HEADER + payload.size();
    if (out.size() < total) return 0;
    std::uint8_t* p = out.data();
    p[0] = 0x45;
    p[1] = 0;
    write_be16(p + 2, std::uint16_t(total));
    write_be16(p + 4, id);
    // Leaves "don't fragment" clear, without which fragment_ipv4 would refuse to cut a larger
    // packet.
    write_be16(p + 6, 0);
    p[8] = 64;
    p[9] = 17;
    write_be16(p + 10, 0);
    std::memcpy(p + 12, from.ip.bytes.data(), 4);
    std::memcpy(p + 16, to.ip.bytes.data(), 4);
    write_be16(p + 10, ipv4_header_checksum(std::span<const std::uint8_t>(p, IPV4_HEADER)));

    std::uint8_t* u = p + IPV4_HEADER;
    const std::size_t udp_len = UDP_HEADER + payload.size();
    write_be16(u, from.port);
    write_be16(u + 2, to.port);
    write_be16(u + 4, std::uint16_t(udp_len));
    // The sum below runs over the whole UDP header, and a reused buffer may still hold old bytes
    // here.
    write_be16(u + 6, 0);
    if (!payload.empty()) std::memcpy(u + UDP_HEADER, payload.data(), payload.size());
    std::uint64_t s = sum::pseudo_header_sum(std::span<const std::uint8_t>(p, total), 17, std::uint32_t(udp_len));
    s = sum::checksum_add(std::span<const std::uint8_t>(u, udp_len), s);
    std::uint16_t c = std::uint16_t(~sum::checksum_fold(s));
    // In UDP a zero field means "no checksum", so a computed 0 goes out as 0xffff, its equal in
    // one's complement.
    write_be16(u + 6, c == 0 ? 0xffff : c);
    return total;
}

std::optional<UdpView> read_udp4(std::span<const std::uint8_t> packet) {
    if (packet.size() < IPV4_HEADER || (packet[0] >> 4) != 4) return std::nullopt;
    const std::size_t header = std::size_t(packet[0] & 0x0f) * 4;
    const std::size_t total = read_be16(packet.data() + 2);
    if (header < IPV4_HEADER || total < header + UDP_HEADER || total > packet.size() || packet[9] != 17)
        return std::nullopt;
    if (ipv4_header_checksum(packet.first(header)) != read_be16(packet.data() + 10)) return std::nullopt;
    // A fragment is no whole datagram.
    if ((packet[6] & 0x20) || (read_be16(packet.data() + 6) & 0x1fff)) return std::nullopt;
    const std::uint8_t* u = packet.data() + header;
    const std::size_t udp_len = read_be16(u + 4);
    if (udp_len < UDP_HEADER || header + udp_len > total) return std::nullopt;
    if (read_be16(u + 6) != 0) {
        std::uint64_t s = sum::pseudo_header_sum(packet, 17, std::uint32_t(udp_len));
        s = sum::checksum_add(std::span<const std::uint8_t>(u, udp_len), s);
        // The sum includes the stored checksum, so an intact datagram folds to 0xffff.
        if (sum::checksum_fold(s) != 0xffff) return std::nullopt;
    }
    UdpView v;
    v.source.ip = text::IpAddress::v4(packet[12], packet[13], packet[14], packet[15]);
    v.source.port = read_be16(u);
    v.destination.ip = text::IpAddress::v4(packet[16], packet[17], packet[18], packet[19]);
    v.destination.port = read_be16(u + 2);
    v.payload = std::span<const std::uint8_t>(u + UDP_HEADER, udp_len - UDP_HEADER);
    return v;
}

}  // namespace qirv::netstack
