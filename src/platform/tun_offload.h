#pragma once
// Segmentation and checksum offload between the Linux TUN driver and the
// packet loop.
//
// With the offloads on, the kernel hands the device whole TCP sends of up to
// 64 KiB with the checksums left to finish, each behind a virtio-net header;
// one read then carries what would be dozens of packets. `Splitter` cuts such
// a read back into the packets the peer must see, with their checksums.
// Writing the other way, `Coalescer` joins consecutive segments of one TCP
// stream into one large packet the kernel takes in one write, as its own
// receive offload would. Both are pure: the device code does the system
// calls.

#include "core/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qirv::platform::tun_offload {

// struct virtio_net_hdr, in the byte order of the host (little-endian on
// every target we build for Linux).
struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = 0;
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;
};
inline constexpr std::size_t VNET_HEADER_SIZE = 10;
inline constexpr std::uint8_t VNET_F_NEEDS_CSUM = 1;
inline constexpr std::uint8_t VNET_GSO_NONE = 0;
inline constexpr std::uint8_t VNET_GSO_TCPV4 = 1;
inline constexpr std::uint8_t VNET_GSO_TCPV6 = 4;
inline constexpr std::uint8_t VNET_GSO_ECN = 0x80;

VnetHeader read_vnet_header(std::span<const std::uint8_t, VNET_HEADER_SIZE> bytes);
void write_vnet_header(const VnetHeader& header, std::span<std::uint8_t, VNET_HEADER_SIZE> bytes);

// The Internet checksum's one's-complement sum of `bytes` read as big-endian
// 16-bit words (a last odd byte padded with zero), added to `sum`; not folded.
std::uint64_t checksum_add(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
// Folds a sum to 16 bits (not complemented).
std::uint16_t checksum_fold(std::uint64_t sum);
// The sum of the TCP/UDP pseudo-header of an IPv4 or IPv6 packet whose IP
// header starts `packet`, for `length` bytes of the upper layer.
std::uint64_t pseudo_header_sum(std::span<const std::uint8_t> packet, std::uint8_t protocol, std::uint32_t length);

// Cuts what one read from the device gave into plain IP packets.
class Splitter {
public:
    // Takes the header and the packet behind it; the packet's bytes must stay
    // until the last packet has been taken, and a checksum left to finish is
    // finished in them. Fails, taking nothing, on a header that does not fit
    // the packet.
    Result<void> start(const VnetHeader& header, std::span<std::uint8_t> packet);
    bool empty() const { return next_ == count_; }
    // The next packet, built in `out`: its length. A packet longer than
    // `out` is cut to fit, as a plain read would cut it.
    std::size_t next(std::span<std::uint8_t> out);

private:
    std::span<std::uint8_t> packet_;
    bool segmented_ = false;
    bool v6_ = false;
    std::size_t ip_len_ = 0;   // IP header, IPv6 extension headers included
    std::size_t tcp_len_ = 0;  // TCP header with options
    std::size_t segment_ = 0;  // payload bytes per packet
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

// Joins consecutive segments of one TCP stream; everything else passes
// through alone. Writes leave in the order their first packets came.
class Coalescer {
public:
    // One write to the device: the virtio-net header, then the parts of the
    // packet in order.
    struct Write {
        std::span<const std::span<const std::uint8_t>> parts;
    };

    // `arena` bytes of packet copies are held at most.
    explicit Coalescer(std::size_t arena);

    // Takes a copy of one IP packet; false, taking nothing, when the
    // coalescer is full (drain it first) or the packet is larger than the
    // arena. A segment's checksums are checked before it is joined, unless
    // `checked` says its maker knows them to be right.
    bool add(std::span<const std::uint8_t> packet, bool checked = false);
    bool empty() const { return entries_ == 0; }
    // Finishes the pending writes and hands them to `sink` in order, then
    // empties the coalescer.
    template <class Sink>
    void drain(Sink&& sink) {
        for (std::size_t i = 0; i < entries_; ++i) sink(finish(i));
        clear();
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 64;
    static constexpr std::size_t MAX_SEGMENTS = 64;
    // An IPv4 packet's total length, and an IPv6 payload's, are 16 bits.
    static constexpr std::size_t MAX_COALESCED = 65535;

    struct Flow {
        bool v6 = false;
        std::array<std::uint8_t, 32> addresses{};  // source then destination
        std::uint16_t source_port = 0;
        std::uint16_t destination_port = 0;
        bool operator==(const Flow&) const = default;
    };
    struct Entry {
        std::array<std::uint8_t, VNET_HEADER_SIZE> vnet{};
        std::array<std::span<const std::uint8_t>, MAX_SEGMENTS + 1> parts;
        std::size_t part_count = 0;
        std::uint8_t* first = nullptr;  // the first packet's copy
        bool open = false;              // later segments may join
        bool push = false;              // a joined segment carried PSH
        Flow flow;
        std::size_t ip_len = 0;
        std::size_t tcp_len = 0;
        std::size_t length = 0;  // of the joined packet
        std::uint32_t next_seq = 0;
        std::size_t segment = 0;
    };

    Write finish(std::size_t i);
    void clear();
    bool join(Entry& e, const std::uint8_t* packet, std::size_t size, std::size_t payload);

    std::vector<std::uint8_t> arena_;
    std::size_t used_ = 0;
    std::vector<Entry> entry_store_;
    std::size_t entries_ = 0;
};

}  // namespace qirv::platform::tun_offload
