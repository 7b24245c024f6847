#include "platform/tun_offload.h"

#include "text/big_endian.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qirv::platform::tun_offload {
namespace {

constexpr std::uint8_t TCP = 6;
constexpr std::uint8_t TCP_FIN = 0x01;
constexpr std::uint8_t TCP_PSH = 0x08;
constexpr std::uint8_t TCP_ACK = 0x10;
constexpr std::uint8_t TCP_CWR = 0x80;

using text::read_be16;
using text::read_be32;
using text::write_be16;
using text::write_be32;

std::uint16_t host16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void put_host16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// The checksum to store: the complement of the folded sum.
std::uint16_t finished(std::uint64_t sum) { return static_cast<std::uint16_t>(~checksum_fold(sum)); }

void set_ipv4_header_checksum(std::uint8_t* ip, std::size_t len) {
    ip[10] = ip[11] = 0;
    write_be16(ip + 10, finished(checksum_add({ip, len})));
}

}  // namespace

VnetHeader read_vnet_header(std::span<const std::uint8_t, VNET_HEADER_SIZE> b) {
    return {b[0], b[1], host16(&b[2]), host16(&b[4]), host16(&b[6]), host16(&b[8])};
}

void write_vnet_header(const VnetHeader& h, std::span<std::uint8_t, VNET_HEADER_SIZE> b) {
    b[0] = h.flags;
    b[1] = h.gso_type;
    put_host16(&b[2], h.hdr_len);
    put_host16(&b[4], h.gso_size);
    put_host16(&b[6], h.csum_start);
    put_host16(&b[8], h.csum_offset);
}

// Words are summed in the host's order, eight bytes at a time; the folded
// result is then swapped into network order (RFC 1071: the sum does not
// depend on the byte order).
std::uint64_t checksum_add(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t acc = 0;
    // Four sums that do not wait on each other; each takes at most 2^30
    // words before it could overflow, far past any packet.
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (; n >= 16; p += 16, n -= 16) {
        std::uint32_t w[4];
        std::memcpy(w, p, 16);
        s0 += w[0];
        s1 += w[1];
        s2 += w[2];
        s3 += w[3];
    }
    acc = s0 + s1 + s2 + s3;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        acc += a;
        acc += b;
    }
    if (n >= 4) {
        std::uint32_t a;
        std::memcpy(&a, p, 4);
        acc += a;
        p += 4;
        n -= 4;
    }
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    auto folded = static_cast<std::uint16_t>(acc);
    if constexpr (std::endian::native == std::endian::little) folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
    sum += folded;
    if (n >= 2) {
        sum += read_be16(p);
        p += 2;
        n -= 2;
    }
    if (n) sum += std::uint32_t(p[0]) << 8;
    return sum;
}

std::uint16_t checksum_fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint64_t pseudo_header_sum(std::span<const std::uint8_t> packet, std::uint8_t protocol, std::uint32_t length) {
    const bool v6 = (packet[0] >> 4) == 6;
    std::uint64_t sum = v6 ? checksum_add(packet.subspan(8, 32)) : checksum_add(packet.subspan(12, 8));
    return sum + protocol + (length >> 16) + (length & 0xffff);
}

// ---- Splitter ----

Result<void> Splitter::start(const VnetHeader& h, std::span<std::uint8_t> packet) {
    packet_ = {};
    next_ = count_ = 0;
    const std::uint8_t gso = h.gso_type & ~VNET_GSO_ECN;
    if (gso == VNET_GSO_NONE) {
        if (h.flags & VNET_F_NEEDS_CSUM) {
            const std::size_t at = std::size_t(h.csum_start) + h.csum_offset;
            if (h.csum_start >= packet.size() || at + 2 > packet.size())
                return err("checksum offload outside the packet");
            // The field holds the pseudo-header's sum; 0 would mean "none" to UDP.
            const std::uint16_t sum = finished(checksum_add(packet.subspan(h.csum_start)));
            write_be16(&packet[at], sum ? sum : 0xffff);
        }
        packet_ = packet;
        segmented_ = false;
        count_ = 1;
        return ok();
    }
    if (gso != VNET_GSO_TCPV4 && gso != VNET_GSO_TCPV6) return err("unknown segmentation offload type");
    if (packet.empty() || (packet[0] >> 4) != (gso == VNET_GSO_TCPV6 ? 6 : 4))
        return err("segmentation offload of another IP version");
    const bool v6 = gso == VNET_GSO_TCPV6;
    std::size_t ip_len = v6 ? 40 : std::size_t(packet[0] & 0x0f) * 4;
    // The transport header starts where the checksum does; for IPv6 that
    // passes over any extension headers.
    if (h.flags & VNET_F_NEEDS_CSUM) ip_len = h.csum_start;
    if (ip_len < (v6 ? 40u : 20u) || ip_len + 20 > packet.size()) return err("segmentation offload without a TCP header");
    if (!v6 && ip_len != std::size_t(packet[0] & 0x0f) * 4) return err("segmentation offload past IPv4 options");
    const std::size_t tcp_len = std::size_t(packet[ip_len + 12] >> 4) * 4;
    if (tcp_len < 20 || ip_len + tcp_len > packet.size()) return err("segmentation offload with a cut TCP header");
    if (h.gso_size == 0) return err("segmentation offload without a segment size");
    const std::size_t payload = packet.size() - ip_len - tcp_len;
    packet_ = packet;
    segmented_ = true;
    v6_ = v6;
    ip_len_ = ip_len;
    tcp_len_ = tcp_len;
    segment_ = h.gso_size;
    count_ = std::max<std::size_t>(1, (payload + segment_ - 1) / segment_);
    return ok();
}

std::size_t Splitter::next(std::span<std::uint8_t> out) {
    const std::size_t i = next_++;
    if (!segmented_) {
        const std::size_t n = std::min(packet_.size(), out.size());
        if (n) std::memcpy(out.data(), packet_.data(), n);  // an empty span's data may be null
        return n;
    }
    const std::size_t headers = ip_len_ + tcp_len_;
    const std::size_t payload = packet_.size() - headers;
    const std::size_t offset = i * segment_;
    const std::size_t len = std::min(segment_, payload - offset);
    const std::size_t total = headers + len;
    if (total > out.size()) {
        // Cut as a plain read would cut it; the checksum is not worth
        // making for what the peer will drop anyway.
        const std::size_t n = std::min(headers, out.size());
        std::memcpy(out.data(), packet_.data(), n);
        std::memcpy(out.data() + n, packet_.data() + headers + offset, std::min(len, out.size() - n));
        return out.size();
    }
    std::uint8_t* p = out.data();
    std::memcpy(p, packet_.data(), headers);
    std::memcpy(p + headers, packet_.data() + headers + offset, len);
    if (v6_) {
        write_be16(p + 4, static_cast<std::uint32_t>(total - 40));
    } else {
        write_be16(p + 2, static_cast<std::uint32_t>(total));
        write_be16(p + 4, read_be16(p + 4) + static_cast<std::uint32_t>(i));
        set_ipv4_header_checksum(p, ip_len_);
    }
    std::uint8_t* t = p + ip_len_;
    write_be32(t + 4, read_be32(t + 4) + static_cast<std::uint32_t>(offset));
    if (i + 1 != count_) t[13] &= static_cast<std::uint8_t>(~(TCP_FIN | TCP_PSH));
    if (i != 0) t[13] &= static_cast<std::uint8_t>(~TCP_CWR);
    t[16] = t[17] = 0;
    const auto tcp_total = static_cast<std::uint32_t>(tcp_len_ + len);
    write_be16(t + 16, finished(checksum_add({t, tcp_total}, pseudo_header_sum({p, total}, TCP, tcp_total))));
    return total;
}

// ---- Coalescer ----

Coalescer::Coalescer(std::size_t arena) : arena_(arena), entry_store_(MAX_ENTRIES) {}

void Coalescer::clear() {
    used_ = 0;
    entries_ = 0;
}

namespace {

// What the coalescer needs to know of a packet: whether it is TCP (then its
// stream's segments already held must not be joined past it), and whether it
// is a segment that may be joined.
struct Segment {
    bool tcp = false;
    bool joinable = false;
    bool v6 = false;
    std::size_t ip_len = 0;
    std::size_t tcp_len = 0;
    std::size_t payload = 0;
    std::uint32_t seq = 0;
    bool push = false;
};

Segment inspect(const std::uint8_t* p, std::size_t size, bool checked) {
    Segment s;
    if (size < 20) return s;
    const unsigned version = p[0] >> 4;
    bool plain_ip = false;  // a header the joined packet can be built from
    if (version == 4) {
        const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
        // Ports only in the first fragment.
        if (ihl < 20 || read_be16(p + 2) != size || (read_be16(p + 6) & 0x1fff) != 0 || p[9] != TCP) return s;
        s.ip_len = ihl;
        // No options, not a fragment, a correct checksum: the joined packet
        // gets a new header, which must not hide a bad one.
        plain_ip = ihl == 20 && (read_be16(p + 6) & 0x2000) == 0 &&
                   (checked || checksum_fold(checksum_add({p, 20})) == 0xffff);
    } else if (version == 6) {
        // No extension headers.
        if (size < 40 || std::size_t(read_be16(p + 4)) + 40 != size || p[6] != TCP) return s;
        s.v6 = true;
        s.ip_len = 40;
        plain_ip = true;
    } else {
        return s;
    }
    if (s.ip_len + 20 > size) return s;
    const std::uint8_t* t = p + s.ip_len;
    s.tcp_len = std::size_t(t[12] >> 4) * 4;
    if (s.tcp_len < 20 || s.ip_len + s.tcp_len > size) return s;
    s.tcp = true;
    s.payload = size - s.ip_len - s.tcp_len;
    s.seq = read_be32(t + 4);
    s.push = (t[13] & TCP_PSH) != 0;
    // Data with ACK, and PSH on the last one only; no reserved or ECN bits.
    if (!plain_ip || s.payload == 0 || (t[12] & 0x0f) != 0 || (t[13] & ~(TCP_ACK | TCP_PSH)) != 0 ||
        !(t[13] & TCP_ACK))
        return s;
    const auto tcp_total = static_cast<std::uint32_t>(size - s.ip_len);
    // The joined packet's checksum is left to the kernel as already checked,
    // so each part's own is checked here (unless its maker vouches for it).
    s.joinable =
        checked || checksum_fold(checksum_add({t, tcp_total}, pseudo_header_sum({p, size}, TCP, tcp_total))) == 0xffff;
    return s;
}

}  // namespace

bool Coalescer::join(Entry& e, const std::uint8_t* p, std::size_t size, std::size_t payload) {
    const std::uint8_t* f = e.first;
    const std::uint8_t* t = p + e.ip_len;
    const std::uint8_t* ft = f + e.ip_len;
    if (e.part_count == e.parts.size() || e.length + payload > MAX_COALESCED || payload > e.segment) return false;
    if (read_be32(t + 4) != e.next_seq) return false;
    if (size - e.ip_len < e.tcp_len || std::size_t(t[12] >> 4) * 4 != e.tcp_len) return false;
    if (e.flow.v6) {
        // Traffic class, flow label and hop limit.
        if (std::memcmp(p, f, 4) != 0 || p[7] != f[7]) return false;
    } else {
        // Type of service, time to live and don't-fragment.
        if (p[1] != f[1] || p[8] != f[8] || (p[6] & 0x40) != (f[6] & 0x40)) return false;
    }
    // Acknowledgement, window and options as the first one's.
    if (std::memcmp(t + 8, ft + 8, 4) != 0 || std::memcmp(t + 14, ft + 14, 2) != 0 ||
        std::memcmp(t + 20, ft + 20, e.tcp_len - 20) != 0)
        return false;
    e.parts[e.part_count++] = {t + e.tcp_len, payload};
    e.length += payload;
    e.next_seq += static_cast<std::uint32_t>(payload);
    if (t[13] & TCP_PSH) {
        e.push = true;
        e.open = false;
    }
    // Only the last part may be shorter.
    if (payload < e.segment) e.open = false;
    return true;
}

bool Coalescer::add(std::span<const std::uint8_t> packet, bool checked) {
    const std::size_t size = packet.size();
    if (entries_ == MAX_ENTRIES || size > arena_.size() - used_) return false;
    std::uint8_t* copy = arena_.data() + used_;
    if (size) std::memcpy(copy, packet.data(), size);  // an empty span's data may be null
    used_ += size;

    const Segment s = inspect(copy, size, checked);
    Flow flow;
    if (s.tcp) {
        flow.v6 = s.v6;
        if (s.v6)
            std::memcpy(flow.addresses.data(), copy + 8, 32);
        else
            std::memcpy(flow.addresses.data(), copy + 12, 8);
        flow.source_port = read_be16(copy + s.ip_len);
        flow.destination_port = read_be16(copy + s.ip_len + 2);
        for (std::size_t i = entries_; i-- > 0;) {
            Entry& e = entry_store_[i];
            if (!e.open || !(e.flow == flow)) continue;
            if (s.joinable && join(e, copy, size, s.payload)) return true;
            // Anything else of that stream (an ACK alone, a gap, a FIN) closes
            // what is held of it, so nothing of the stream overtakes it.
            e.open = false;
            break;
        }
    }
    Entry& e = entry_store_[entries_++];
    e.parts[1] = {copy, size};
    e.part_count = 2;
    e.first = copy;
    e.flow = flow;
    e.open = s.joinable && !s.push;
    e.push = s.push;
    e.ip_len = s.ip_len;
    e.tcp_len = s.tcp_len;
    e.length = size;
    e.next_seq = s.seq + static_cast<std::uint32_t>(s.payload);
    e.segment = s.payload;
    return true;
}

Coalescer::Write Coalescer::finish(std::size_t i) {
    Entry& e = entry_store_[i];
    VnetHeader h;
    if (e.part_count > 2) {
        std::uint8_t* p = e.first;
        if (e.flow.v6) {
            write_be16(p + 4, static_cast<std::uint32_t>(e.length - 40));
        } else {
            write_be16(p + 2, static_cast<std::uint32_t>(e.length));
            set_ipv4_header_checksum(p, e.ip_len);
        }
        std::uint8_t* t = p + e.ip_len;
        if (e.push) t[13] |= TCP_PSH;
        // The kernel finishes the checksum from the pseudo-header's sum, as
        // for a packet its own receive offload joined.
        const auto tcp_total = static_cast<std::uint32_t>(e.length - e.ip_len);
        write_be16(t + 16, checksum_fold(pseudo_header_sum({p, e.length}, TCP, tcp_total)));
        h.flags = VNET_F_NEEDS_CSUM;
        h.gso_type = e.flow.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
        h.hdr_len = static_cast<std::uint16_t>(e.ip_len + e.tcp_len);
        h.gso_size = static_cast<std::uint16_t>(e.segment);
        h.csum_start = static_cast<std::uint16_t>(e.ip_len);
        h.csum_offset = 16;
    }
    write_vnet_header(h, e.vnet);
    e.parts[0] = e.vnet;
    return {std::span<const std::span<const std::uint8_t>>(e.parts.data(), e.part_count)};
}

}  // namespace qirv::platform::tun_offload
