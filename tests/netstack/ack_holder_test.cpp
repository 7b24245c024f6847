/*
 * Tests the holder that thins out TCP acknowledgements on their way to a device. A packet is
 * offered together with an emit callback: the holder either keeps it, perhaps in place of an
 * earlier one of the same connection, or declines it and leaves the sending to the caller. Held
 * packets come out through the callback, when order or lack of room demands it or on a drain. The
 * packets are built by hand, byte by byte.
 */
#include "netstack/ack_holder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qirv::netstack {
namespace {

using Packet = std::vector<std::uint8_t>;

constexpr std::uint8_t ACK = 0x10;
constexpr std::uint8_t PSH = 0x08;
constexpr std::uint8_t FIN = 0x01;

// An IPv4 TCP packet from 192.0.2.<host>:<port> to 10.255.0.2:40000.
Packet tcp(std::uint8_t flags, std::uint32_t ack, std::uint16_t window, std::size_t payload = 0,
           std::uint16_t port = 443, std::uint8_t host = 1) {
    // 20 bytes of IPv4 header and 20 of TCP, both without options, then the payload. The checksums
    // stay zero.
    Packet p(40 + payload, 0);
    p[0] = 0x45;
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 6;
    p[12] = 192, p[13] = 0, p[14] = 2, p[15] = host;
    p[16] = 10, p[17] = 255, p[18] = 0, p[19] = 2;
    p[20] = std::uint8_t(port >> 8), p[21] = std::uint8_t(port);
    p[22] = 0x9c, p[23] = 0x40;
    p[28] = std::uint8_t(ack >> 24), p[29] = std::uint8_t(ack >> 16), p[30] = std::uint8_t(ack >> 8),
    p[31] = std::uint8_t(ack);
    // The upper four bits give the TCP header length in 32-bit words: 5 words are 20 bytes.
    p[32] = 0x50;
    p[33] = flags;
    p[34] = std::uint8_t(window >> 8), p[35] = std::uint8_t(window);
    return p;
}

// Offers each packet in turn, then drains: what reaches the device, in order.
std::vector<Packet> through(AckHolder& holder, const std::vector<Packet>& in) {
    std::vector<Packet> out;
    // Copies the bytes, because a span does not own what it points to.
    const auto emit = [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); };
    // When an offer is declined the caller sends the packet itself, after whatever the holder
    // emitted during the call. This keeps data behind the acknowledgement held before it.
    for (const auto& p : in)
        if (!holder.offer(p, emit)) out.push_back(p);
    // Without this, packets still held at the end would be missing from the result.
    holder.drain(emit);
    return out;
}

TEST(AckHolder, KeepsOnlyWhatTheLaterAcknowledgementsDoNotSay) {
    struct Case {
        std::string what;
        std::vector<Packet> in;
        std::vector<Packet> out;
    };
    const Packet a1 = tcp(ACK, 1000, 500), a2 = tcp(ACK, 9000, 500), a3 = tcp(ACK, 17000, 400);
    const Packet window = tcp(ACK, 1000, 900);
    const Packet data = tcp(ACK | PSH, 9000, 500, 100), fin = tcp(ACK | FIN, 9000, 500);
    const Packet other = tcp(ACK, 5, 500, 0, 80), other_host = tcp(ACK, 5, 500, 0, 443, 7);
    // Sequence numbers are compared modulo 2^32: 0x10 - 0xfffffff0 is 0x20, a small step forward,
    // although the plain number is smaller.
    const Packet wrapped_old = tcp(ACK, 0xfffffff0u, 500), wrapped_new = tcp(ACK, 0x10, 500);
    // Identical acknowledgements must all survive, since a TCP sender takes repeated ones as a
    // sign of loss. In the last row a2 takes the place of a1 and so still leaves before the other
    // connections, which differ in port or in host.
    const std::vector<Case> cases = {
        {"a run of acknowledgements: the last", {a1, a2, a3}, {a3}},
        {"a window update replaces the acknowledgement it repeats", {a1, window}, {window}},
        {"duplicates all go, in order", {a1, a1, a1}, {a1, a1, a1}},
        {"an older number does not replace a newer one", {a2, a1}, {a2, a1}},
        {"numbers that wrap count as later", {wrapped_old, wrapped_new}, {wrapped_new}},
        {"data goes after the acknowledgement held before it", {a1, data, a3}, {a1, data, a3}},
        {"a FIN is never held", {fin}, {fin}},
        {"connections apart", {a1, other, a2, other_host}, {a2, other, other_host}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AckHolder holder;
        EXPECT_EQ(through(holder, c.in), c.out);
        EXPECT_EQ(holder.held(), 0u);
    }
}

TEST(AckHolder, PassesWhatIsNotAPureIpv4TcpAcknowledgement) {
    Packet udp = tcp(ACK, 1, 1);
    udp[9] = 17;
    Packet fragment = tcp(ACK, 1, 1);
    // A non-zero fragment offset means that the bytes after the IP header are not a TCP header and
    // must not be read as one.
    fragment[7] = 1;  // not the first fragment
    Packet options = tcp(ACK, 1, 1);
    options.resize(44);
    options[3] = 44;
    // Six words make a 24-byte TCP header; with 20 bytes of IP header that is the whole 44, so no
    // payload is left.
    options[32] = 0x60;  // a header of 24 bytes: still pure
    Packet cut = tcp(ACK, 1, 1);
    // Ends inside the TCP header although the length field still says 40.
    cut.resize(30);
    Packet v6 = tcp(ACK, 1, 1);
    v6[0] = 0x60;
    AckHolder holder;
    for (const auto& p : {udp, fragment, cut, v6}) {
        bool emitted = false;
        EXPECT_FALSE(holder.offer(p, [&](std::span<const std::uint8_t>) { emitted = true; }));
        EXPECT_FALSE(emitted);
    }
    EXPECT_TRUE(holder.offer(options, [](std::span<const std::uint8_t>) {}));
    EXPECT_EQ(holder.held(), 1u);
}

TEST(AckHolder, DrainsWhenEveryPlaceIsTaken) {
    AckHolder holder;
    std::vector<Packet> in;
    // Each port is a new connection, so nothing is replaced, and the loop makes one packet more
    // than there are places.
    for (std::size_t i = 0; i <= AckHolder::CAPACITY; ++i) in.push_back(tcp(ACK, 1, 1, 0, std::uint16_t(1000 + i)));
    std::size_t emitted = 0;
    for (const auto& p : in) EXPECT_TRUE(holder.offer(p, [&](std::span<const std::uint8_t>) { ++emitted; }));
    // The last offer finds no free place, emits all the held packets and then takes the new one,
    // which is the one left.
    EXPECT_EQ(emitted, AckHolder::CAPACITY);
    EXPECT_EQ(holder.held(), 1u);
}

}  // namespace
}  // namespace qirv::netstack
