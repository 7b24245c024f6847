/*
 * Checks IPv4 UDP packets in three ways: built and compared byte for byte, read back whole or
 * damaged, and cut to fit an MTU. write_udp4 fills the caller's buffer and returns the packet's
 * length, which bounds what read_udp4 or fragment_ipv4 is then given. Headers are 20 bytes here,
 * so the UDP header starts at byte 20 and the payload at byte 28.
 */
#include "netstack/ip_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace qirv::netstack {
namespace {

text::SocketAddress at(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    text::SocketAddress s;
    s.ip = text::IpAddress::v4(a, b, c, d);
    s.port = port;
    return s;
}

TEST(UdpPacket, MatchesAKnownPacketAndReadsBack) {
    // 192.0.2.1:53 -> 10.255.0.2:40000 "hi", id 0x1234: checksums from an independent computation.
    std::vector<std::uint8_t> out(64);
    const std::vector<std::uint8_t> payload = {'h', 'i'};
    const auto n = write_udp4(out, at(192, 0, 2, 1, 53), at(10, 255, 0, 2, 40000), payload, 0x1234);
    ASSERT_EQ(n, 30u);
    // Lengths and ports are big-endian: 0x001e is the whole 30 bytes (20 + 8 + 2), 0x000a the UDP
    // header with its payload, 0x9c40 port 40000.
    const std::vector<std::uint8_t> expected = {0x45, 0x00, 0x00, 0x1e, 0x12, 0x34, 0x00, 0x00, 0x40, 0x11,
                                                0x9b, 0x99, 0xc0, 0x00, 0x02, 0x01, 0x0a, 0xff, 0x00, 0x02,
                                                0x00, 0x35, 0x9c, 0x40, 0x00, 0x0a, 0x2d, 0xf9, 'h',  'i'};
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 30), expected);
    auto v = read_udp4(std::span<const std::uint8_t>(out.data(), n));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->source.to_string(), "192.0.2.1:53");
    EXPECT_EQ(v->destination.to_string(), "10.255.0.2:40000");
    EXPECT_EQ(std::vector<std::uint8_t>(v->payload.begin(), v->payload.end()), payload);
}

TEST(UdpPacket, ReadRefusesDamagedOrPartialPackets) {
    std::vector<std::uint8_t> good(64);
    const auto n = write_udp4(good, at(192, 0, 2, 1, 53), at(10, 255, 0, 2, 40000), std::vector<std::uint8_t>(10, 7), 1);
    good.resize(n);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // Each case overwrites one byte of a good 38-byte packet. Byte 30 lies in the payload of
    // sevens, so an 8 there upsets the UDP checksum; byte 25 is the low half of the UDP length,
    // where 40 claims more than the packet holds.
    for (const Case& c : {Case{"payload byte", 30, 8}, Case{"header checksum", 10, 0}, Case{"more fragments", 6, 0x20},
                          Case{"fragment offset", 7, 1}, Case{"protocol", 9, 6}, Case{"version", 0, 0x65},
                          Case{"udp length", 25, 40}}) {
        auto bad = good;
        bad[c.at] = c.value;
        EXPECT_FALSE(read_udp4(bad)) << c.what;
    }
    EXPECT_FALSE(read_udp4(std::span<const std::uint8_t>(good.data(), n - 1))) << "cut short";
    auto no_sum = good;
    no_sum[26] = no_sum[27] = 0;  // UDP checksum absent: accepted
    EXPECT_TRUE(read_udp4(no_sum));
}

TEST(UdpPacket, LargeDatagramsAreCutIntoFragmentsThatAddUp) {
    std::vector<std::uint8_t> payload(3000);
    // The pattern repeats every 256 bytes, and 1480 is no multiple of that, so fragments joined in
    // the wrong order would show.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> packet(4000), scratch(1500);
    const auto n = write_udp4(packet, at(192, 0, 2, 1, 53), at(10, 255, 0, 2, 4), payload, 9);
    std::vector<std::vector<std::uint8_t>> parts;
    ASSERT_TRUE(fragment_ipv4(std::span<const std::uint8_t>(packet.data(), n), 1500, scratch,
                              [&](std::span<const std::uint8_t> p) { parts.emplace_back(p.begin(), p.end()); }));
    // The 3008 bytes after the IP header split into 1480 + 1480 + 48, as each fragment spends 20
    // of its 1500 bytes on its own header.
    ASSERT_EQ(parts.size(), 3u);
    // Starts with the original header, so that joined.size() - 20 is the offset due for the next
    // fragment: 0, 1480, then 2960. The header field counts in units of 8 bytes, hence the
    // multiplication below.
    std::vector<std::uint8_t> joined(packet.begin(), packet.begin() + 20);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& p = parts[i];
        EXPECT_LE(p.size(), 1500u);
        EXPECT_EQ((p[2] << 8 | p[3]), static_cast<int>(p.size()));
        EXPECT_EQ(ipv4_header_checksum(std::span<const std::uint8_t>(p.data(), 20)), (p[10] << 8 | p[11]));
        const bool more = p[6] & 0x20;
        EXPECT_EQ(more, i + 1 < parts.size());
        EXPECT_EQ(((p[6] & 0x1f) << 8 | p[7]) * 8u, joined.size() - 20);
        joined.insert(joined.end(), p.begin() + 20, p.end());
    }
    EXPECT_EQ(joined, std::vector<std::uint8_t>(packet.begin(), packet.begin() + n));
    // "Don't fragment" is respected.
    packet[6] |= 0x40;
    EXPECT_FALSE(fragment_ipv4(std::span<const std::uint8_t>(packet.data(), n), 1500, scratch,
                               [](std::span<const std::uint8_t>) {}));
}

}  // namespace
}  // namespace qirv::netstack
