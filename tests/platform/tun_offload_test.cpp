/*
 * Checks how large TCP packets are cut into segments, how consecutive segments are joined into one
 * write, and the checksum sums both depend on. Packets are built by hand with independently
 * computed checksums, then run through small helpers that collect what the splitter or the
 * coalescer hands out. A joined write is cut again and compared with the packets that went in, so
 * each direction checks the other. Refused input and size limits are tested on the classes
 * directly, because there the order of calls and the state left behind matter.
 */
#include "platform/tun_offload.h"
#include "platform/tun_offload_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::platform::tun_offload {
namespace {

using namespace test_packets;

// Splits what one read gave; what start() said in `started`.
std::vector<Bytes> split(const VnetHeader& header, Bytes packet, bool* started = nullptr) {
    // The packet is taken by value because the splitter works on a writable buffer; the caller's
    // copy stays as it was for later comparison.
    Splitter s;
    auto r = s.start(header, packet);
    if (started) *started = r.has_value();
    std::vector<Bytes> out;
    if (!r) {
        // A refused start must leave nothing pending, or a caller looping until empty would send
        // stale data.
        EXPECT_TRUE(s.empty());
        return out;
    }
    Bytes buf(65536);
    // The loop ends on empty() and not on a length of zero, because an empty plain packet is still
    // handed out once, as zero bytes.
    while (!s.empty()) {
        const std::size_t n = s.next(buf);
        out.push_back(slice(buf, 0, n));
        // Even one-byte segments of a 64 KiB packet stay below this count, so passing it means the
        // splitter makes no progress.
        if (out.size() > 70000) {
            ADD_FAILURE() << "the splitter does not end";
            break;
        }
    }
    return out;
}

// An owned copy of one write, so it can be examined after the drain callback has returned. The
// parts count includes the virtio-net header: a packet passed alone has 2, and three joined
// packets have 4.
struct Written {
    std::array<std::uint8_t, VNET_HEADER_SIZE> raw{};
    VnetHeader header;
    Bytes packet;
    std::size_t parts = 0;
};

std::vector<Written> drain(Coalescer& c) {
    std::vector<Written> out;
    c.drain([&](const Coalescer::Write& w) {
        Written o;
        o.parts = w.parts.size();
        // The header must be a part of its own and come first; the copy into the fixed-size array
        // below relies on exactly that size.
        if (w.parts.empty() || w.parts[0].size() != VNET_HEADER_SIZE) {
            ADD_FAILURE() << "a write without a virtio-net header";
            return;
        }
        std::copy(w.parts[0].begin(), w.parts[0].end(), o.raw.begin());
        o.header = read_vnet_header(o.raw);
        // Part 0 is the header, so the packet bytes are gathered from part 1 on, in the order they
        // would be written.
        for (std::size_t i = 1; i < w.parts.size(); ++i) o.packet.insert(o.packet.end(), w.parts[i].begin(), w.parts[i].end());
        out.push_back(std::move(o));
    });
    EXPECT_TRUE(c.empty());
    return out;
}

// The default arena of 1 MiB holds every packet list used here, so an add that fails points to
// something other than space. With checked set, the coalescer is told that the checksums need not
// be read.
std::vector<Written> coalesce(const std::vector<Bytes>& packets, std::size_t arena = 1 << 20, bool checked = false) {
    Coalescer c(arena);
    for (const auto& p : packets) EXPECT_TRUE(c.add(p, checked));
    return drain(c);
}

// A header of zeros asks for neither segmentation nor checksum work, which is how a packet passed
// alone is recognised.
bool all_zero(const std::array<std::uint8_t, VNET_HEADER_SIZE>& h) {
    return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

std::string dump(const Bytes& b) {
    std::string s;
    // Two hex digits, a space and the terminating zero fill the four bytes exactly.
    char hex[4];
    for (std::size_t i = 0; i < b.size() && i < 80; ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", b[i]);
        s += hex;
    }
    return s + (b.size() > 80 ? "... (" + std::to_string(b.size()) + " bytes)" : "");
}

// Checks one joined write as the kernel would take it: its header, its IP
// header, the checksum left for the kernel to finish, and that cutting it
// again gives back `parts` byte for byte.
void expect_joined(const Written& w, const std::vector<Bytes>& parts) {
    // A lone packet travels behind a zero header and would fail every check below, so callers must
    // pass two parts or more.
    ASSERT_GE(parts.size(), 2u);
    const Bytes& first = parts.front();
    const bool v6 = is_v6(first);
    // The fixed lengths hold because packets with IPv4 options or an IPv6 extension header are not
    // expected to be joined.
    const std::size_t ip_len = v6 ? 40 : 20;
    // The high four bits count 32-bit words: with 12 bytes of timestamps they hold 8, which gives
    // a 32-byte TCP header.
    const std::size_t tcp_len = std::size_t(first[ip_len + 12] >> 4) * 4;
    const std::size_t headers = ip_len + tcp_len;
    // The headers count once and each part adds only its payload. Three parts with 52 bytes of
    // headers and 1000 of payload make 52 + 3000 = 3052.
    std::size_t length = headers;
    for (const auto& p : parts) length += p.size() - headers;

    EXPECT_EQ(w.header.flags, VNET_F_NEEDS_CSUM);
    EXPECT_EQ(w.header.gso_type, v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4);
    EXPECT_EQ(w.header.hdr_len, headers);
    // The segment size comes from the first part, because only the last may be shorter. Taking it
    // from the last would cut the write at the wrong places.
    EXPECT_EQ(w.header.gso_size, first.size() - headers);
    EXPECT_EQ(w.header.csum_start, ip_len);
    EXPECT_EQ(w.header.csum_offset, 16);
    ASSERT_EQ(w.packet.size(), length);
    if (v6) {
        // The IPv6 length field leaves out the 40-byte fixed header, while the IPv4 total length
        // just below includes its own.
        EXPECT_EQ(be16(w.packet, 4), length - 40);
    } else {
        EXPECT_EQ(be16(w.packet, 2), length);
        EXPECT_TRUE(ipv4_header_checksum_ok(w.packet));
    }
    // The checksum field holds the pseudo-header's folded sum, not complemented.
    EXPECT_EQ(be16(w.packet, ip_len + 16), ref_sum(pseudo_header(w.packet, 6, length - ip_len)));
    // Finished as the kernel finishes it, it verifies.
    Bytes finished = w.packet;
    // The pseudo-header's sum already sits in the checksum field, so summing from the TCP header
    // to the end takes it in. Complementing the result gives the finished checksum without
    // building the pseudo-header again.
    put16(finished, ip_len + 16, static_cast<std::uint16_t>(~ref_sum(slice(finished, ip_len, length - ip_len))));
    EXPECT_TRUE(transport_checksum_ok(finished, ip_len, 6));
    // PSH when the last part had it.
    EXPECT_EQ(w.packet[ip_len + 13], (first[ip_len + 13] & ~PSH) | (parts.back()[ip_len + 13] & PSH));

    // The write's own header drives the cut, so a wrong segment size, sequence number, ID or
    // checksum shows up as a differing part.
    const auto again = split(w.header, w.packet);
    ASSERT_EQ(again.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(again[i], parts[i]) << "part " << i;
}

// Checks the writes against the packets they should carry: `groups` lists
// the packets of each write in order; a write of one passes the packet
// unchanged behind a zero header.
void expect_writes(const std::vector<Written>& writes, const std::vector<Bytes>& packets,
                   const std::vector<std::vector<int>>& groups) {
    // Writes are matched by position, so the order in which the coalescer hands them out is
    // checked along with their contents.
    ASSERT_EQ(writes.size(), groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE("write " + std::to_string(i));
        if (groups[i].size() == 1) {
            EXPECT_TRUE(all_zero(writes[i].raw));
            // One part for the header and one for the packet, which holds even when the packet is
            // empty.
            EXPECT_EQ(writes[i].parts, 2u);
            EXPECT_EQ(writes[i].packet, packets[std::size_t(groups[i][0])]) << dump(writes[i].packet);
        } else {
            std::vector<Bytes> parts;
            for (int k : groups[i]) parts.push_back(packets[std::size_t(k)]);
            expect_joined(writes[i], parts);
        }
    }
}

// ---- header and checksum helpers ----

TEST(TunOffloadHeader, VirtioNetHeaderInHostOrder) {
    // Each byte of the 16-bit fields is different, so swapped bytes or swapped fields cannot
    // cancel out.
    const VnetHeader h{.flags = VNET_F_NEEDS_CSUM,
                       .gso_type = VNET_GSO_TCPV6 | VNET_GSO_ECN,
                       .hdr_len = 0x0102,
                       .gso_size = 0x0304,
                       .csum_start = 0x0506,
                       .csum_offset = 0x0708};
    std::array<std::uint8_t, VNET_HEADER_SIZE> raw{};
    write_vnet_header(h, raw);
    // The fields are in host order, so the literal bytes hold only on a little-endian machine,
    // where 0x0102 is stored as 02 01. The round trip below runs on either kind.
    if constexpr (std::endian::native == std::endian::little) {
        const std::array<std::uint8_t, VNET_HEADER_SIZE> expected = {0x01, 0x84, 0x02, 0x01, 0x04,
                                                                    0x03, 0x06, 0x05, 0x08, 0x07};
        EXPECT_EQ(raw, expected);
    }
    const auto back = read_vnet_header(raw);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.gso_type, h.gso_type);
    EXPECT_EQ(back.hdr_len, h.hdr_len);
    EXPECT_EQ(back.gso_size, h.gso_size);
    EXPECT_EQ(back.csum_start, h.csum_start);
    EXPECT_EQ(back.csum_offset, h.csum_offset);
}

TEST(TunOffloadChecksum, KnownValues) {
    // RFC 1071's worked example.
    const Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words add up to 0x2ddf0, and folding the carry back gives 0xddf0 + 2 = 0xddf2.
    EXPECT_EQ(checksum_fold(checksum_add(rfc)), 0xddf2);
    // An IPv4 header whose checksum is 0xb861: it sums to all ones.
    Bytes ip = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(checksum_fold(checksum_add(ip)), 0xffff);
    // With the field cleared, the complement of the sum must be the very value that was in it.
    ip[10] = ip[11] = 0;
    EXPECT_EQ(static_cast<std::uint16_t>(~checksum_fold(checksum_add(ip))), 0xb861);
    // An odd last byte is padded with zero, on the right.
    EXPECT_EQ(checksum_fold(checksum_add(Bytes{0xab})), 0xab00);
    // The lone 0x56 counts as 0x5600, so the sum is 0x6834.
    EXPECT_EQ(checksum_fold(checksum_add(Bytes{0x12, 0x34, 0x56})), 0x1234 + 0x5600);
    EXPECT_EQ(checksum_fold(checksum_add(Bytes{})), 0);
    // End-around carry.
    EXPECT_EQ(checksum_fold(0x1ffff), 0x0001);
    EXPECT_EQ(checksum_fold(0xffff), 0xffff);
    // Three words of 0xffff add up to 0x2fffd, which folds to 0xffff. A nonzero sum that is a
    // multiple of 0xffff must end there and not at 0.
    EXPECT_EQ(checksum_fold(0xffffffffffffULL), 0xffff);
}

TEST(TunOffloadChecksum, MatchesTheWordByWordSumAtEveryLengthAndAlignment) {
    // The buffer must reach past the longest range read below, 65536 bytes from offset 1. The
    // second buffer, all 0xff, produces as many carries as possible.
    Bytes data = pattern(70000, 3);
    Bytes ones(70000, 0xff);
    for (const Bytes* source : {&data, &ones}) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            for (std::size_t n = 0; n <= 40; ++n) {
                const Bytes b = slice(*source, offset, n);
                // The function gets a pointer into the large buffer, so the start address really
                // shifts with the offset. The reference works on a copy, where alignment plays no
                // part.
                EXPECT_EQ(checksum_fold(checksum_add({source->data() + offset, n})), ref_sum(b))
                    << "offset " << offset << " length " << n;
            }
        }
        // These are odd and even lengths around common packet sizes and the 16-bit limit, read
        // from an odd offset.
        for (std::size_t n : {1499u, 1500u, 9001u, 65535u, 65536u}) {
            EXPECT_EQ(checksum_fold(checksum_add({source->data() + 1, n})), ref_sum(slice(*source, 1, n))) << n;
        }
    }
    // A sum carried in is added in.
    const Bytes b = slice(data, 0, 13);
    // The sum carried in is wider than 16 bits, so it must be accepted unfolded: 0x3fffe itself
    // folds to 2 after two carries.
    EXPECT_EQ(checksum_fold(checksum_add(b, 0x3fffe)), checksum_fold(std::uint64_t(ref_sum(b)) + 0x3fffe));
    // Sums of pieces with even lengths add up to the sum of the whole.
    EXPECT_EQ(checksum_fold(checksum_add(slice(data, 22, 977), checksum_add(slice(data, 0, 22)))),
              ref_sum(slice(data, 0, 999)));
}

TEST(TunOffloadChecksum, PseudoHeaderSums) {
    Packet p4{.payload = pattern(100, 1)};
    const Bytes v4 = p4.build();
    // The length is that of the transport part: a 20-byte TCP header and 100 bytes of payload.
    EXPECT_EQ(checksum_fold(pseudo_header_sum(v4, 6, 120)), ref_sum(pseudo_header(v4, 6, 120)));
    // Protocol and length come from the arguments and not from the packet, so they need not agree
    // with it.
    EXPECT_EQ(checksum_fold(pseudo_header_sum(v4, 17, 0xfff0)), ref_sum(pseudo_header(v4, 17, 0xfff0)));
    Packet p6{.v6 = true, .source = 0xee, .payload = pattern(100, 2)};
    const Bytes v6 = p6.build();
    EXPECT_EQ(checksum_fold(pseudo_header_sum(v6, 6, 120)), ref_sum(pseudo_header(v6, 6, 120)));
    // IPv6's upper-layer length is 32 bits (jumbograms).
    EXPECT_EQ(checksum_fold(pseudo_header_sum(v6, 17, 0x12345)), ref_sum(pseudo_header(v6, 17, 0x12345)));
}

// ---- Splitter ----

Packet flow_v4(std::size_t payload, unsigned seed = 0) {
    // The options take 12 bytes, so the headers come to 20 + 32 = 52 bytes; the IPv6 twin below
    // has 72.
    return Packet{.options = timestamps(0x01020304, 0x0a0b0c0d), .payload = pattern(payload, seed)};
}
Packet flow_v6(std::size_t payload, unsigned seed = 0) {
    return Packet{.v6 = true, .options = timestamps(0x01020304, 0x0a0b0c0d), .payload = pattern(payload, seed)};
}

// One large send with the segment size the kernel would ask for. The writes field is how many
// writes the segments make when joined again, which is more than one where a flag or an extension
// header keeps a segment apart.
struct SuperCase {
    const char* name;
    Packet packet;  // payload, flags and the rest of the whole send
    std::uint16_t gso_size;
    bool ecn;
    std::size_t writes;  // the coalescer's writes of the segments
};

TEST(TunOffloadSplit, SuperPacketsRoundTrip) {
    auto with = [](Packet p, auto change) {
        change(p);
        return p;
    };
    // Where writes exceeds 1, the flags or headers explain it. 4000 bytes at 1448 give 1448, 1448
    // and 1104; FIN on the last keeps it apart, hence 2. CWR on the first leaves that one alone
    // and the other two join, also 2. With an extension header, or with URG and ECE on each
    // segment, none of the three joins. In the wrap case the IDs run 0xfffe, 0xffff, 0, 1 and the
    // sequence number reaches 0 at the second segment.
    const SuperCase cases[] = {
        {"v4, FIN|PSH on the last, last one short", with(flow_v4(4000), [](Packet& p) { p.flags = ACK | PSH | FIN; }),
         1448, false, 2},
        {"v4, PSH, no timestamps, equal segments",
         with(flow_v4(5000), [](Packet& p) { p.flags = ACK | PSH, p.options.clear(); }), 1000, false, 1},
        {"v4, CWR only on the first", with(flow_v4(3000), [](Packet& p) { p.flags = ACK | CWR; }), 1200, true, 2},
        {"v4, ID and sequence number wrap",
         with(flow_v4(4096), [](Packet& p) { p.id = 0xfffe, p.seq = 0xfffffc00; }), 1024, false, 1},
        {"v4, one segment", flow_v4(500), 1448, false, 1},
        {"v4, 64 KiB in 46 segments", flow_v4(65535 - 52), 1448, false, 1},
        {"v4, DF clear", with(flow_v4(3000), [](Packet& p) { p.df = false, p.tos = 0x10; }), 1448, false, 1},
        {"v6, PSH", with(flow_v6(10000), [](Packet& p) { p.flags = ACK | PSH; }), 1208, false, 1},
        {"v6, large", flow_v6(60000), 1428, false, 1},
        {"v6, extension header", with(flow_v6(3000), [](Packet& p) { p.extension = true; }), 1000, false, 3},
        {"v6, FIN, URG and ECE kept", with(flow_v6(2500), [](Packet& p) { p.flags = ACK | FIN | URG | ECE; }),
         1000, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet whole = c.packet;
        // The large packet carries only the pseudo-header's sum, since the full checksum is left
        // to whoever cuts it.
        whole.sum = Sum::pseudo;
        const Bytes super = whole.build();
        const std::size_t ip_len = whole.ip_len();
        const std::size_t headers = ip_len + whole.tcp_len();
        VnetHeader h{.flags = VNET_F_NEEDS_CSUM,
                     .gso_type = static_cast<std::uint8_t>((whole.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4) |
                                                           (c.ecn ? VNET_GSO_ECN : 0)),
                     .hdr_len = static_cast<std::uint16_t>(headers),
                     .gso_size = c.gso_size,
                     .csum_start = static_cast<std::uint16_t>(ip_len),
                     .csum_offset = 16};
        const auto segments = split(h, super);
        const std::size_t payload = whole.payload.size();
        // Rounds up: 4000 bytes at 1448 give 5447 / 1448 = 3 segments.
        const std::size_t count = (payload + c.gso_size - 1) / c.gso_size;
        ASSERT_EQ(segments.size(), count);

        // Each segment is what the host would have sent without the offload.
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            Packet expected = whole;
            expected.sum = Sum::full;
            const std::size_t at = i * c.gso_size;
            // The last segment takes what remains, so it may be shorter than the others but is
            // never empty.
            expected.payload = slice(whole.payload, at, std::min<std::size_t>(c.gso_size, payload - at));
            expected.seq = whole.seq + static_cast<std::uint32_t>(at);
            // The ID counts segments while the sequence number counts bytes. The cast lets the ID
            // wrap at 16 bits.
            expected.id = static_cast<std::uint16_t>(whole.id + i);
            // FIN and PSH belong to the end of the data and CWR to its start. A send of one
            // segment is both first and last, so it keeps them all.
            if (i + 1 != count) expected.flags &= static_cast<std::uint8_t>(~(FIN | PSH));
            if (i != 0) expected.flags &= static_cast<std::uint8_t>(~CWR);
            const Bytes& s = segments[i];
            // Comparing whole packets covers each header field and both checksums at once.
            EXPECT_EQ(s, expected.build()) << dump(s);
            // The same, said directly.
            ASSERT_GE(s.size(), headers);
            EXPECT_EQ(s.size(), headers + expected.payload.size());
            if (whole.v6) {
                EXPECT_EQ(be16(s, 4), s.size() - 40);
            } else {
                EXPECT_EQ(be16(s, 2), s.size());
                EXPECT_EQ(be16(s, 4), static_cast<std::uint16_t>(whole.id + i));
                EXPECT_TRUE(ipv4_header_checksum_ok(s));
            }
            EXPECT_EQ(be32(s, ip_len + 4), static_cast<std::uint32_t>(whole.seq + at));
            EXPECT_TRUE(transport_checksum_ok(s, ip_len, 6));
        }

        // Joined again, then cut again: the same packets, and all the payload in order.
        const auto writes = coalesce(segments);
        ASSERT_EQ(writes.size(), c.writes);
        std::vector<Bytes> again;
        for (const auto& w : writes) {
            if (all_zero(w.raw)) {
                again.push_back(w.packet);
                continue;
            }
            // The number of packets regained so far is also the index of the next segment. One
            // part is the virtio-net header, so the write carries parts - 1 segments.
            std::vector<Bytes> parts(segments.begin() + static_cast<std::ptrdiff_t>(again.size()),
                                     segments.begin() + static_cast<std::ptrdiff_t>(again.size() + w.parts - 1));
            expect_joined(w, parts);
            // The regained packets are added in order, which keeps that index right for the next
            // write.
            for (auto& p : split(w.header, w.packet)) again.push_back(std::move(p));
        }
        ASSERT_EQ(again.size(), segments.size());
        Bytes carried;
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_EQ(again[i], segments[i]) << "segment " << i;
            append(carried, slice(again[i], headers, again[i].size() - headers));
        }
        // Stripping the headers and joining the payloads must give the original data, with no byte
        // lost, repeated or moved.
        EXPECT_EQ(carried, whole.payload);
    }
}

TEST(TunOffloadSplit, FinishesAChecksumLeftToFinish) {
    // TCP and UDP with the pseudo-header's sum in the checksum field, as the
    // kernel hands them when it leaves the checksum to the device.
    const Packet cases[] = {
        {.protocol = 17, .source_port = 5353, .destination_port = 53, .payload = pattern(301, 4), .sum = Sum::pseudo},
        {.v6 = true, .protocol = 17, .payload = pattern(1200, 5), .sum = Sum::pseudo},
        {.flags = ACK | PSH, .options = timestamps(7, 8), .payload = pattern(77, 6), .sum = Sum::pseudo},
        {.v6 = true, .flags = SYN, .options = {2, 4, 5, 0xa0}, .sum = Sum::pseudo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + (c.v6 ? " v6" : " v4"));
        const Bytes packet = c.build();
        const std::size_t at = c.ip_len();
        // No segmentation type is set, so the packet must come back as one piece with only its
        // checksum completed. The offset is where that field sits: 16 bytes into TCP, 6 into UDP.
        const VnetHeader h{.flags = VNET_F_NEEDS_CSUM,
                           .csum_start = static_cast<std::uint16_t>(at),
                           .csum_offset = static_cast<std::uint16_t>(c.protocol == 6 ? 16 : 6)};
        const auto out = split(h, packet);
        ASSERT_EQ(out.size(), 1u);
        Packet full = c;
        full.sum = Sum::full;
        // The builder computes the full checksum on its own path, so equality shows both the right
        // value and that no other byte changed.
        EXPECT_EQ(out[0], full.build());
        EXPECT_TRUE(transport_checksum_ok(out[0], at, c.protocol));
    }
}

TEST(TunOffloadSplit, UdpChecksumOfZeroIsWrittenAllOnes) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "v6" : "v4");
        // The last payload word makes the whole sum all ones: the checksum comes out 0.
        Packet p{.v6 = v6, .protocol = 17, .payload = pattern(64, 9), .sum = Sum::pseudo};
        // The last word starts at zero so that the sum of everything else can be measured before
        // choosing it. It lies at an even offset, so it counts as one whole word.
        p.payload[62] = p.payload[63] = 0;
        Bytes packet = p.build();
        const std::size_t at = p.ip_len();
        Bytes all = pseudo_header(packet, 17, packet.size() - at);
        append(all, slice(packet, at, packet.size() - at));
        // The end of the pseudo-header is found by subtracting the transport length, and the
        // checksum field is 6 bytes after it. It is cleared because the builder put the
        // pseudo-header's sum there, which would otherwise count twice.
        all[all.size() - (packet.size() - at) + 6] = all[all.size() - (packet.size() - at) + 7] = 0;
        const std::uint16_t rest = ref_sum(all);
        // The word is chosen to fill the sum up to 0xffff. If the rest came to 0x1234, it would be
        // 0xedcb, and the complement of the total would be 0.
        p.payload[62] = static_cast<std::uint8_t>((0xffff - rest) >> 8);
        p.payload[63] = static_cast<std::uint8_t>(0xffff - rest);
        // Only payload bytes changed, so the lengths and the pseudo-header's sum are the same as
        // before.
        packet = p.build();

        const auto out = split({.flags = VNET_F_NEEDS_CSUM, .csum_start = static_cast<std::uint16_t>(at), .csum_offset = 6},
                               packet);
        ASSERT_EQ(out.size(), 1u);
        // In UDP a zero checksum field means that none was computed, so 0 must go out as 0xffff.
        // Both count as zero in ones' complement, so the packet still verifies.
        EXPECT_EQ(be16(out[0], at + 6), 0xffff);
        EXPECT_TRUE(transport_checksum_ok(out[0], at, 17));
    }
}

TEST(TunOffloadSplit, PlainPacketsPassUnchangedOrCutToTheBuffer) {
    // The wrong checksum is deliberate: a packet whose header asks for nothing must pass without
    // its checksum being judged or repaired.
    const Bytes packet = Packet{.payload = pattern(700, 1), .sum = Sum::bad}.build();
    EXPECT_EQ(split({}, packet), std::vector<Bytes>{packet});
    EXPECT_EQ(split({}, Bytes{}), std::vector<Bytes>{Bytes{}});
    // ECN alone is no segmentation.
    EXPECT_EQ(split({.gso_type = VNET_GSO_ECN}, packet), std::vector<Bytes>{packet});

    // The helper's buffer is too large to show any cutting, so the splitter is called directly
    // here.
    Splitter s;
    Bytes copy = packet;
    ASSERT_TRUE(s.start({}, copy));
    Bytes small(100);
    EXPECT_EQ(s.next(small), 100u);
    EXPECT_EQ(small, slice(packet, 0, 100));
    // What did not fit is dropped; the rest of the packet is not offered in a second call.
    EXPECT_TRUE(s.empty());

    // A segment larger than the buffer is cut too, headers first.
    Packet whole = flow_v4(3000);
    whole.sum = Sum::pseudo;
    Bytes super = whole.build();
    // 3000 bytes at 1448 make three segments with 1448, 1448 and 104 bytes of payload.
    ASSERT_TRUE(s.start({.flags = VNET_F_NEEDS_CSUM, .gso_type = VNET_GSO_TCPV4, .hdr_len = 52, .gso_size = 1448,
                         .csum_start = 20, .csum_offset = 16},
                        super));
    Bytes cut(600);
    EXPECT_EQ(s.next(cut), 600u);
    // 52 of the 600 bytes are headers, which leaves 548 for payload.
    EXPECT_EQ(slice(cut, 52, 548), slice(whole.payload, 0, 548));
    Bytes tiny(30);
    // Thirty bytes do not even hold the headers, yet the call still uses up the second segment.
    EXPECT_EQ(s.next(tiny), 30u);
    Bytes rest(2000);
    // The third segment is whole, 52 + 104 = 156 bytes: the short buffers before it did not shift
    // where it starts.
    EXPECT_EQ(s.next(rest), 52u + 3000 - 2 * 1448);
    EXPECT_TRUE(s.empty());
}

TEST(TunOffloadSplit, RefusesHeadersThatDoNotFitThePacket) {
    Packet p4 = flow_v4(3000);
    p4.sum = Sum::pseudo;
    const Bytes v4 = p4.build();  // 20 + 32 + 3000
    Packet p6 = flow_v6(3000);
    p6.sum = Sum::pseudo;
    const Bytes v6 = p6.build();  // 40 + 32 + 3000
    // Both base headers match their packets, so each case below fails only for the field or the
    // packet it changes.
    const VnetHeader gso4{.flags = VNET_F_NEEDS_CSUM, .gso_type = VNET_GSO_TCPV4, .hdr_len = 52, .gso_size = 1448,
                          .csum_start = 20, .csum_offset = 16};
    const VnetHeader gso6{.flags = VNET_F_NEEDS_CSUM, .gso_type = VNET_GSO_TCPV6, .hdr_len = 72, .gso_size = 1428,
                          .csum_start = 40, .csum_offset = 16};
    auto with = [](VnetHeader h, auto change) {
        change(h);
        return h;
    };
    const Bytes udp = Packet{.protocol = 17, .payload = pattern(50, 1), .sum = Sum::pseudo}.build();  // 78 bytes
    // Fits the 78-byte UDP packet: the checksum field is at 20 + 6 = 26.
    const VnetHeader csum{.flags = VNET_F_NEEDS_CSUM, .csum_start = 20, .csum_offset = 6};
    struct Case {
        const char* name;
        VnetHeader header;
        Bytes packet;
    };
    // The bounds are tight. An offset of 57 puts the two-byte field at 77, one byte past the end
    // of the 78. With start and offset both 0xffff, adding them and the field's 2 bytes in 16 bits
    // would wrap to 0 and seem to fit. The TCP cuts leave 50 of 52 header bytes, 39 of 40 and 71
    // of 72.
    const Case cases[] = {
        {"checksum start at the end", with(csum, [](VnetHeader& h) { h.csum_start = 78; }), udp},
        {"checksum field past the end", with(csum, [](VnetHeader& h) { h.csum_offset = 57; }), udp},
        {"checksum start and offset at their largest",
         with(csum, [](VnetHeader& h) { h.csum_start = 0xffff, h.csum_offset = 0xffff; }), udp},
        {"checksum to finish in an empty packet", csum, {}},
        {"UDP segmentation", with(gso4, [](VnetHeader& h) { h.gso_type = 3; }), v4},
        {"unknown segmentation type", with(gso4, [](VnetHeader& h) { h.gso_type = 5; }), v4},
        {"TCPv4 over IPv6", with(gso6, [](VnetHeader& h) { h.gso_type = VNET_GSO_TCPV4; }), v6},
        {"TCPv6 over IPv4", with(gso4, [](VnetHeader& h) { h.gso_type = VNET_GSO_TCPV6 | VNET_GSO_ECN; }), v4},
        {"segmentation of nothing", gso4, {}},
        {"zero segment size", with(gso4, [](VnetHeader& h) { h.gso_size = 0; }), v4},
        {"TCP header cut by the end", gso4, slice(v4, 0, 50)},
        {"no room for a TCP header", gso4, slice(v4, 0, 39)},
        {"IPv6 TCP header cut by the end", gso6, slice(v6, 0, 71)},
        {"transport inside the IPv4 header", with(gso4, [](VnetHeader& h) { h.csum_start = 10; }), v4},
        {"transport past the IPv4 header", with(gso4, [](VnetHeader& h) { h.csum_start = 24; }), v4},
        {"transport start inside IPv4 options", gso4, [] {
             // What follows the options would pass for a TCP header.
             Packet p = flow_v4(3000);
             // With four bytes of options the TCP header starts at 24, while the virtio-net header
             // still says 20.
             p.ip_options = {1, 1, 1, 0};
             // Read from offset 20, the data offset would be byte 32, which is really the top byte
             // of the acknowledgement. Its 0x50 looks like a valid 20-byte header, so only
             // comparing the start with the IPv4 header length can tell.
             p.ack = 0x50000000;
             p.sum = Sum::pseudo;
             return p.build();
         }()},
        {"transport inside the IPv6 header", with(gso6, [](VnetHeader& h) { h.csum_start = 30; }), v6},
        {"transport past the end", with(gso6, [](VnetHeader& h) { h.csum_start = 0xfff0; }), v6},
        {"IPv4 header length below 20", with(gso4, [](VnetHeader& h) { h.flags = 0; }),
         [&] {
             Bytes b = v4;
             // Version 4 with a length of 4 words is 16 bytes, below the 20 an IPv4 header needs.
             b[0] = 0x44;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet = c.packet;
        Splitter s;
        // What an earlier read left is not handed out after a failure either.
        Bytes earlier = udp;
        // A pending packet is left in the splitter on purpose, so that the empty() check after the
        // refusal has something to catch.
        ASSERT_TRUE(s.start({}, earlier));
        EXPECT_FALSE(s.start(c.header, packet));
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(packet, c.packet);  // nothing finished in it
    }
}

// ---- Coalescer ----

// The k-th segment of a stream of `size`-byte payloads.
Packet nth(Packet p, int k, std::size_t size = 1000) {
    // Segment k follows directly on k - 1. With the defaults, k = 2 gives sequence number 1000 +
    // 2000 = 3000 and ID 0x1236.
    p.seq += static_cast<std::uint32_t>(std::size_t(k) * size);
    p.id = static_cast<std::uint16_t>(p.id + k);
    // The contents depend on position and source address, so segments swapped within or between
    // streams show up in the comparison.
    p.payload = pattern(size, unsigned(k) + p.source);
    return p;
}

// Each inner list names, by index, the packets one write must carry; the outer list gives the
// order of the writes.
struct JoinCase {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::vector<int>> writes;
};

std::vector<JoinCase> join_cases() {
    const Packet a = Packet{.options = timestamps(100, 200)};
    const Packet a6 = Packet{.v6 = true, .options = timestamps(100, 200)};
    // The second stream has its own address, port, ID and sequence range, so nothing in it
    // continues the first.
    const Packet b = [&] {
        Packet p = a;
        p.source = 3;
        p.source_port = 40001;
        p.id = 0x7000;
        p.seq = 0x80000000;
        return p;
    }();
    // Starts from a segment that would join and changes a copy, so the change alone is what keeps
    // it out.
    auto second = [&](Packet base, auto change) {
        Packet p = nth(base, 1);
        change(p);
        return p;
    };
    // Interleaved streams are gathered separately, and their writes come out in the order of their
    // first packets. A packet of the same stream that cannot join closes the open write. After a
    // pure ACK, segment 1 still follows segment 0 by sequence number, yet it starts a new write,
    // because joining it would move it ahead of the ACK.
    std::vector<JoinCase> cases = {
        {"three segments", {nth(a, 0), nth(a, 1), nth(a, 2)}, {{0, 1, 2}}},
        {"three IPv6 segments", {nth(a6, 0), nth(a6, 1), nth(a6, 2)}, {{0, 1, 2}}},
        {"a shorter last one with PSH",
         {nth(a, 0), nth(a, 1), [&] {
              Packet p = nth(a, 2, 1000);
              p.payload.resize(10);
              p.flags = ACK | PSH;
              return p;
          }()},
         {{0, 1, 2}}},
        {"nothing joins after PSH", {nth(a, 0), second(a, [](Packet& p) { p.flags = ACK | PSH; }), nth(a, 2)},
         {{0, 1}, {2}}},
        {"nothing joins after a shorter one",
         {nth(a, 0), second(a, [](Packet& p) { p.payload.resize(500); }),
          [&] {
              // After 1000 and then 500 bytes the stream stands at 1000 + 1500 = 2500, and segment
              // 2 would start at 3000. Taking off 500 makes it follow exactly, so only the short
              // segment before it stops the join.
              Packet p = nth(a, 2);
              p.seq -= 500;
              return p;
          }()},
         {{0, 1}, {2}}},
        {"two streams interleaved", {nth(a, 0), nth(b, 0), nth(a, 1), nth(b, 1), nth(a, 2), nth(b, 2)},
         {{0, 2, 4}, {1, 3, 5}}},
        {"IPv4 and IPv6 interleaved", {nth(a6, 0), nth(a, 0), nth(a6, 1), nth(a, 1), nth(a, 2)},
         {{0, 2}, {1, 3, 4}}},
        {"a gap starts a new write", {nth(a, 0), nth(a, 2), nth(a, 3), nth(a, 4)}, {{0}, {1, 2, 3}}},
        {"a single segment", {nth(a, 0)}, {{0}}},
        // The stream's own packets keep their order: what comes after one
        // that cannot join is not joined to what came before it.
        {"a pure ACK of the stream between segments",
         {nth(a, 0), second(a, [](Packet& p) { p.payload.clear(); }), nth(a, 1), nth(a, 2)},
         {{0}, {1}, {2, 3}}},
        {"a window update of the stream between segments",
         {nth(a, 0), second(a, [](Packet& p) { p.payload.clear(), p.window = 1024; }), nth(a, 1), nth(a, 2)},
         {{0}, {1}, {2, 3}}},
        {"a segment of the stream with a bad checksum, then its retransmission",
         {nth(a, 0), second(a, [](Packet& p) { p.sum = Sum::bad; }), nth(a, 1), nth(a, 2)},
         {{0}, {1}, {2, 3}}},
        {"a segment after another stream's PSH", {nth(a, 0), second(b, [](Packet& p) { p.flags = ACK | PSH; }), nth(a, 1)},
         {{0, 2}, {1}}},
    };
    struct Change {
        const char* name;
        void (*change)(Packet&);
    };
    // Each makes the second segment one that must not join the first.
    const Change changes[] = {
        {"sequence gap", [](Packet& p) { p.seq += 1; }},
        {"sequence overlap", [](Packet& p) { p.seq -= 1; }},
        {"retransmission of the first", [](Packet& p) { p.seq -= 1000, p.id = 0x1234; }},
        {"other acknowledgement", [](Packet& p) { p.ack += 1; }},
        {"other window", [](Packet& p) { p.window = 513; }},
        {"other timestamp", [](Packet& p) { p.options = timestamps(101, 200); }},
        {"no options", [](Packet& p) { p.options.clear(); }},
        {"other TTL", [](Packet& p) { p.ttl = 63; }},
        {"other TOS", [](Packet& p) { p.tos = 0x02; }},
        {"DF clear", [](Packet& p) { p.df = false; }},
        {"other source port", [](Packet& p) { p.source_port = 40001; }},
        {"other destination port", [](Packet& p) { p.destination_port = 444; }},
        {"other address", [](Packet& p) { p.source = 9; }},
        {"larger payload", [](Packet& p) { p.payload = pattern(1001, 1); }},
        {"SYN", [](Packet& p) { p.flags = SYN | ACK; }},
        {"FIN", [](Packet& p) { p.flags = FIN | ACK; }},
        {"RST", [](Packet& p) { p.flags = RST | ACK; }},
        {"URG", [](Packet& p) { p.flags = URG | ACK; }},
        {"ECE", [](Packet& p) { p.flags = ECE | ACK; }},
        {"CWR", [](Packet& p) { p.flags = CWR | ACK; }},
        {"NS", [](Packet& p) { p.reserved = 0x01; }},
        {"reserved bits", [](Packet& p) { p.reserved = 0x0e; }},
        {"no ACK", [](Packet& p) { p.flags = PSH; }},
        {"pure ACK", [](Packet& p) { p.payload.clear(); }},
        {"UDP between the same addresses", [](Packet& p) { p.protocol = 17; }},
        {"ICMP between the same addresses", [](Packet& p) { p.protocol = 1; }},
        {"IPv4 options", [](Packet& p) { p.ip_options = {1, 1, 1, 0}; }},
        {"more fragments", [](Packet& p) { p.fragment = 0x2000; }},
        {"fragment offset", [](Packet& p) { p.fragment = 0x0010; }},
        {"bad IPv4 header checksum", [](Packet& p) { p.bad_ip_checksum = true; }},
        {"bad TCP checksum", [](Packet& p) { p.sum = Sum::bad; }},
        {"checksum left to finish", [](Packet& p) { p.sum = Sum::pseudo; }},
    };
    // The altered packet must end up in a write of its own, unchanged. That includes a payload of
    // 1001 bytes after one of 1000, since a joined write is cut at the first one's size and only
    // its last piece may be shorter.
    for (const auto& c : changes) {
        Packet p = nth(a, 1);
        c.change(p);
        cases.push_back({c.name, {nth(a, 0), p}, {{0}, {1}}});
    }
    const Change changes6[] = {
        {"IPv6 traffic class", [](Packet& p) { p.traffic_class = 0x20; }},
        {"IPv6 flow label", [](Packet& p) { p.flow_label = 0x54321; }},
        {"IPv6 hop limit", [](Packet& p) { p.ttl = 1; }},
        {"IPv6 extension header", [](Packet& p) { p.extension = true; }},
        {"IPv6 bad TCP checksum", [](Packet& p) { p.sum = Sum::bad; }},
    };
    // The same pairing for header fields that only IPv6 has, plus its hop limit and TCP checksum.
    for (const auto& c : changes6) {
        Packet p = nth(a6, 1);
        c.change(p);
        cases.push_back({c.name, {nth(a6, 0), p}, {{0}, {1}}});
    }
    // A first packet that may not be joined stays alone; the next starts a write.
    const Change firsts[] = {
        {"first with a bad TCP checksum", [](Packet& p) { p.sum = Sum::bad; }},
        {"first with a bad IPv4 header checksum", [](Packet& p) { p.bad_ip_checksum = true; }},
        {"first a SYN", [](Packet& p) { p.flags = SYN | ACK; }},
        {"first with IPv4 options", [](Packet& p) { p.ip_options = {1, 1, 1, 0}; }},
    };
    // The sequence numbers still run on without a gap, so only the fault in the first packet keeps
    // the second from joining it.
    for (const auto& c : firsts) {
        Packet p = nth(a, 0);
        c.change(p);
        cases.push_back({c.name, {p, nth(a, 1), nth(a, 2)}, {{0}, {1, 2}}});
    }
    return cases;
}

TEST(TunOffloadCoalesce, JoinsOnlyConsecutiveSegmentsOfOneStream) {
    for (const auto& c : join_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> packets;
        for (const auto& p : c.packets) packets.push_back(p.build());
        // The comparison covers both how the packets are grouped and their exact bytes after the
        // write is cut again.
        expect_writes(coalesce(packets), packets, c.writes);
    }
}

TEST(TunOffloadCoalesce, SegmentsTheirMakerVouchesForFollowTheSameRulesWithoutTheirChecksumsRead) {
    for (const auto& c : join_cases()) {
        // Cases about checksums expect them to be read, so they cannot hold when the caller
        // vouches for the packets. The other rules must give the same writes either way.
        if (std::string_view(c.name).find("checksum") != std::string_view::npos) continue;
        SCOPED_TRACE(c.name);
        std::vector<Bytes> packets;
        for (const auto& p : c.packets) packets.push_back(p.build());
        expect_writes(coalesce(packets, 1 << 20, true), packets, c.writes);
    }
    // A wrong checksum (which the maker would not make) is not looked at.
    const Packet a = Packet{.options = timestamps(100, 200)};
    Packet bad = nth(a, 1);
    bad.sum = Sum::bad;
    // The packet with the wrong checksum sits in the middle, so a single write shows that it
    // neither stayed apart nor closed the stream.
    const auto writes = coalesce({nth(a, 0).build(), bad.build(), nth(a, 2).build()}, 1 << 20, true);
    ASSERT_EQ(writes.size(), 1u);
    // The virtio-net header and the three packets.
    EXPECT_EQ(writes[0].parts, 4u);
    EXPECT_EQ(writes[0].header.flags, VNET_F_NEEDS_CSUM);
}

TEST(TunOffloadCoalesce, WhatIsNotTcpPassesAloneUnchanged) {
    // The short ones probe reads past the end: nothing at all, a lone first byte, 19 bytes where
    // IPv4 needs 20, and the start of an IPv6 header. They must be passed on as they are and not
    // refused.
    std::vector<Bytes> packets = {
        {},
        {0x45},
        Bytes(19, 0x45),
        {0x60, 0, 0, 0},
        pattern(300, 1),
        Packet{.protocol = 17, .payload = pattern(100, 2)}.build(),
        Packet{.v6 = true, .protocol = 58, .payload = pattern(64, 3)}.build(),
        // A TCP header that claims more than the packet holds.
        [] {
            Bytes b = Packet{.payload = pattern(4, 4)}.build();
            // Byte 32 holds the TCP data offset, 12 bytes after the 20-byte IPv4 header. 0xf0
            // claims 60 bytes, but only 24 follow the IP header.
            b[32] = 0xf0;
            return b;
        }(),
        // Total length other than the packet's.
        [] {
            Bytes b = Packet{.payload = pattern(100, 5)}.build();
            // The header still says 140 bytes while 139 remain.
            b.resize(b.size() - 1);
            return b;
        }(),
        [] {
            Bytes b = Packet{.v6 = true, .payload = pattern(100, 6)}.build();
            // Here the packet is one byte longer than its header says, the opposite mismatch.
            b.push_back(0);
            return b;
        }(),
    };
    std::vector<std::vector<int>> groups;
    for (int i = 0; i < int(packets.size()); ++i) groups.push_back({i});
    expect_writes(coalesce(packets), packets, groups);
}

TEST(TunOffloadCoalesce, AtMost64SegmentsAnd65535Bytes) {
    const Packet a{};  // 40 bytes of headers
    // Builds consecutive segments of equal size and then trims the last, so the total length can
    // be set to the byte.
    auto stream = [&](std::size_t count, std::size_t size, std::size_t last) {
        std::vector<Bytes> packets;
        for (std::size_t k = 0; k < count; ++k) {
            Packet p = nth(a, int(k), size);
            if (k + 1 == count) p.payload.resize(last);
            packets.push_back(p.build());
        }
        return packets;
    };
    auto upto = [](int from, int to) {
        std::vector<int> g;
        for (int i = from; i < to; ++i) g.push_back(i);
        return g;
    };
    {
        SCOPED_TRACE("65 segments");
        // 65 payloads of 100 bytes are far below the byte limit, so only the count can split them:
        // 64 join and the last goes alone.
        const auto packets = stream(65, 100, 100);
        expect_writes(coalesce(packets), packets, {upto(0, 64), {64}});
    }
    {
        SCOPED_TRACE("65535 bytes");
        // The last payload is 65535 - 40 - 64240 = 1255 bytes, which makes the joined packet
        // exactly as long as a 16-bit length field can say. With 45 segments the count limit stays
        // out of play.
        const auto packets = stream(45, 1460, 65535 - 40 - 44 * 1460);
        expect_writes(coalesce(packets), packets, {upto(0, 45)});
    }
    {
        SCOPED_TRACE("65536 bytes");
        // One byte more, 1256, no longer fits the length field, so the last segment has to start
        // its own write.
        const auto packets = stream(45, 1460, 65536 - 40 - 44 * 1460);
        expect_writes(coalesce(packets), packets, {upto(0, 44), {44}});
    }
}

TEST(TunOffloadCoalesce, FullArenaRefusesAndLosesNothing) {
    const Packet a{};
    std::vector<Bytes> packets;
    for (int k = 0; k < 5; ++k) packets.push_back(nth(a, k).build());  // 1040 bytes each
    // Two packets take 2080 of the 3000 bytes and a third would need 3120, so every second add
    // meets a full arena.
    Coalescer c(3000);
    ASSERT_TRUE(c.add(packets[0]));
    ASSERT_TRUE(c.add(packets[1]));
    EXPECT_FALSE(c.add(packets[2]));
    // The refusal must not disturb what was already accepted; those two are drained next.
    EXPECT_FALSE(c.empty());
    std::vector<Written> writes = drain(c);
    // The refused packet is offered again after the drain, which must have freed the whole arena.
    ASSERT_TRUE(c.add(packets[2]));
    ASSERT_TRUE(c.add(packets[3]));
    EXPECT_FALSE(c.add(packets[4]));
    for (auto& w : drain(c)) writes.push_back(std::move(w));
    ASSERT_TRUE(c.add(packets[4]));
    for (auto& w : drain(c)) writes.push_back(std::move(w));
    // Packet 2 follows packet 1 by sequence number but starts a new write, because a drained write
    // can no longer grow.
    expect_writes(writes, packets, {{0, 1}, {2, 3}, {4}});

    // Larger than the whole arena: refused even when empty.
    Coalescer small(1000);
    // At 1040 bytes the packet can never fit in 1000, so retrying after a drain would not help and
    // the caller has to handle it another way.
    EXPECT_FALSE(small.add(packets[0]));
    EXPECT_TRUE(small.empty());

    // At most 64 pending writes.
    Coalescer many(1 << 20);
    std::vector<Bytes> datagrams;
    // UDP packets are not joined, so each one takes a write. At 48 bytes apiece they barely use
    // the arena, which leaves the number of writes as the only limit in reach.
    for (int k = 0; k < 65; ++k) datagrams.push_back(Packet{.protocol = 17, .payload = pattern(20, unsigned(k))}.build());
    for (int k = 0; k < 64; ++k) ASSERT_TRUE(many.add(datagrams[std::size_t(k)])) << k;
    EXPECT_FALSE(many.add(datagrams[64]));
    auto first = drain(many);
    // As with the full arena, a drain makes room and the same packet is then accepted.
    ASSERT_TRUE(many.add(datagrams[64]));
    for (auto& w : drain(many)) first.push_back(std::move(w));
    std::vector<std::vector<int>> groups;
    for (int k = 0; k < 65; ++k) groups.push_back({k});
    expect_writes(first, datagrams, groups);
}

}  // namespace
}  // namespace qirv::platform::tun_offload
