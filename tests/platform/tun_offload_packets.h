#pragma once
// IP packets built by hand for the TUN offload tests, and the Internet
// checksum computed the slow way to check them with.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qirv::platform::tun_offload::test_packets {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40,
                       CWR = 0x80;

inline std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
inline std::uint32_t be32(const Bytes& b, std::size_t at) { return std::uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }
inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v);
}
inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
inline Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// The Internet checksum the slow way: one big-endian word at a time, the
// carry folded back at every step. Not complemented.
inline std::uint16_t ref_sum(const Bytes& b) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < b.size(); i += 2) {
        std::uint32_t w = std::uint32_t(b[i]) << 8;
        if (i + 1 < b.size()) w |= b[i + 1];
        s += w;
        s = (s & 0xffff) + (s >> 16);
    }
    return static_cast<std::uint16_t>(s);
}

inline bool is_v6(const Bytes& packet) { return (packet[0] >> 4) == 6; }

// The TCP/UDP pseudo-header, written out.
inline Bytes pseudo_header(const Bytes& packet, std::uint8_t protocol, std::size_t length) {
    Bytes p;
    if (is_v6(packet)) {
        p = slice(packet, 8, 32);
        append(p, {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                   std::uint8_t(length), 0, 0, 0, protocol});
    } else {
        p = slice(packet, 12, 8);
        append(p, {0, protocol, std::uint8_t(length >> 8), std::uint8_t(length)});
    }
    return p;
}

// Whether the transport checksum of the part of `packet` from `at` verifies.
inline bool transport_checksum_ok(const Bytes& packet, std::size_t at, std::uint8_t protocol) {
    Bytes all = pseudo_header(packet, protocol, packet.size() - at);
    append(all, slice(packet, at, packet.size() - at));
    return ref_sum(all) == 0xffff;
}
inline bool ipv4_header_checksum_ok(const Bytes& packet) {
    return ref_sum(slice(packet, 0, std::size_t(packet[0] & 0x0f) * 4)) == 0xffff;
}

// What goes in a transport checksum field.
enum class Sum {
    full,    // the finished checksum
    pseudo,  // the pseudo-header's folded sum, left for the other side to finish
    bad,     // the finished checksum, off by one
};

inline Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + (i >> 8));
    return b;
}

inline Bytes timestamps(std::uint32_t value, std::uint32_t echo) {
    Bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    put32(o, 4, value);
    put32(o, 8, echo);
    return o;
}

// One IP packet carrying TCP (or another protocol's bytes), as a host would
// send it.
struct Packet {
    bool v6 = false;
    std::uint8_t protocol = 6;
    std::uint8_t source = 2;  // last byte of the source address
    std::uint16_t source_port = 40000;
    std::uint16_t destination_port = 443;
    std::uint32_t seq = 1000;
    std::uint32_t ack = 5000;
    std::uint8_t flags = ACK;
    std::uint8_t reserved = 0;  // the low bits beside the data offset (NS among them)
    std::uint16_t window = 512;
    Bytes options;
    Bytes payload;
    // IPv4
    std::uint16_t id = 0x1234;
    std::uint8_t tos = 0;
    bool df = true;
    std::uint16_t fragment = 0;  // MF and offset
    Bytes ip_options;
    bool bad_ip_checksum = false;
    // IPv6
    std::uint8_t traffic_class = 0;
    std::uint32_t flow_label = 0x12345;
    bool extension = false;  // a destination options header before TCP
    std::uint8_t ttl = 64;   // or hop limit
    Sum sum = Sum::full;

    std::size_t ip_len() const { return v6 ? 40 + (extension ? 8 : 0) : 20 + ip_options.size(); }
    std::size_t tcp_len() const { return 20 + options.size(); }

    Bytes build() const {
        Bytes transport;
        if (protocol == 6) {
            transport.assign(20, 0);
            put16(transport, 0, source_port);
            put16(transport, 2, destination_port);
            put32(transport, 4, seq);
            put32(transport, 8, ack);
            transport[12] = static_cast<std::uint8_t>(tcp_len() / 4 << 4 | reserved);
            transport[13] = flags;
            put16(transport, 14, window);
            append(transport, options);
        } else if (protocol == 17) {
            transport.assign(8, 0);
            put16(transport, 0, source_port);
            put16(transport, 2, destination_port);
            put16(transport, 4, static_cast<std::uint32_t>(8 + payload.size()));
        }
        append(transport, payload);

        Bytes p;
        if (v6) {
            p.assign(40, 0);
            p[0] = static_cast<std::uint8_t>(0x60 | traffic_class >> 4);
            p[1] = static_cast<std::uint8_t>((traffic_class & 0x0f) << 4 | (flow_label >> 16 & 0x0f));
            put16(p, 2, flow_label);
            put16(p, 4, static_cast<std::uint32_t>(transport.size() + (extension ? 8 : 0)));
            p[6] = extension ? 60 : protocol;
            p[7] = ttl;
            p[8] = 0xfd;
            p[23] = source;
            p[24] = 0xfd;
            p[39] = 1;
            if (extension) append(p, {protocol, 0, 1, 4, 0, 0, 0, 0});
        } else {
            p.assign(20, 0);
            append(p, ip_options);
            p[0] = static_cast<std::uint8_t>(0x40 | p.size() / 4);
            p[1] = tos;
            put16(p, 2, static_cast<std::uint32_t>(p.size() + transport.size()));
            put16(p, 4, id);
            put16(p, 6, (df ? 0x4000u : 0u) | fragment);
            p[8] = ttl;
            p[9] = protocol;
            p[12] = 10;
            p[15] = source;
            p[16] = 10;
            p[19] = 1;
            put16(p, 10, static_cast<std::uint16_t>(~ref_sum(p) + (bad_ip_checksum ? 1 : 0)));
        }
        const std::size_t at = p.size();
        append(p, transport);
        const std::size_t field = protocol == 6 ? 16 : protocol == 17 ? 6 : 0;
        if (field) {
            const std::uint16_t pseudo = ref_sum(pseudo_header(p, protocol, transport.size()));
            std::uint16_t value = pseudo;
            if (sum != Sum::pseudo) {
                Bytes all = pseudo_header(p, protocol, transport.size());
                append(all, transport);
                value = static_cast<std::uint16_t>(~ref_sum(all));
                if (protocol == 17 && value == 0) value = 0xffff;
                if (sum == Sum::bad) value = static_cast<std::uint16_t>(value + 1);
            }
            put16(p, at + field, value);
        }
        return p;
    }
};

}  // namespace qirv::platform::tun_offload::test_packets
