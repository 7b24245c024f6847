#pragma once
// Pure TCP acknowledgements from the stack, held back until the end of a
// round of packets: a later one for the same connection takes the place of
// an earlier one it supersedes. While an upload comes in, the stack
// acknowledges every second segment; each acknowledgement written to the
// device costs a system call and a pass of the system's TCP, and the last
// of a round says all the earlier ones said. Duplicates (the same
// acknowledgement number and window) are kept, since the sender counts them
// to resend early. Pure: the stack does the writing.
//
//     if (!acks.offer(packet, write)) write(packet);   // each packet out
//     acks.drain(write);                               // end of the round

#include "text/big_endian.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qirv::netstack {

class AckHolder {
public:
    // Connections with an acknowledgement held at once; more drains first.
    static constexpr std::size_t CAPACITY = 64;
    // IPv4 and TCP headers with options at most.
    static constexpr std::size_t MAX_PACKET = 120;

    // Holds a copy of `packet` when it is a pure IPv4 TCP acknowledgement
    // (true); `emit` gets what must go out before it (an acknowledgement it
    // does not supersede). Otherwise (false) `emit` gets the held one of the
    // packet's connection, so the order on the wire stays, and the caller
    // writes the packet.
    template <class Emit>
    bool offer(std::span<const std::uint8_t> packet, Emit&& emit) {
        Key key;
        std::uint32_t ack = 0;
        std::uint16_t window = 0;
        const bool pure = read(packet, key, ack, window);
        if (!pure && !key.valid) return false;
        for (std::size_t i = 0; i < count_; ++i) {
            Held& h = held_[i];
            if (!(h.key == key)) continue;
            if (pure && (std::int32_t(ack - h.ack) > 0 || (ack == h.ack && window != h.window))) {
                keep(h, packet, ack, window);
                return true;
            }
            emit(std::span<const std::uint8_t>(h.bytes.data(), h.size));
            held_[i] = held_[--count_];
            break;
        }
        if (!pure) return false;
        if (count_ == CAPACITY) drain(emit);
        Held& h = held_[count_++];
        h.key = key;
        keep(h, packet, ack, window);
        return true;
    }

    // Hands every held acknowledgement to `emit` and forgets them.
    template <class Emit>
    void drain(Emit&& emit) {
        for (std::size_t i = 0; i < count_; ++i)
            emit(std::span<const std::uint8_t>(held_[i].bytes.data(), held_[i].size));
        count_ = 0;
    }

    std::size_t held() const { return count_; }

private:
    struct Key {
        std::uint8_t addresses[8] = {};
        std::uint8_t ports[4] = {};
        bool valid = false;
        bool operator==(const Key& o) const {
            return std::memcmp(addresses, o.addresses, 8) == 0 && std::memcmp(ports, o.ports, 4) == 0;
        }
    };
    struct Held {
        Key key;
        std::uint32_t ack = 0;
        std::uint16_t window = 0;
        std::size_t size = 0;
        std::array<std::uint8_t, MAX_PACKET> bytes{};
    };

    static void keep(Held& h, std::span<const std::uint8_t> packet, std::uint32_t ack, std::uint16_t window) {
        h.ack = ack;
        h.window = window;
        h.size = packet.size();
        std::memcpy(h.bytes.data(), packet.data(), packet.size());
    }

    // The connection of an IPv4 TCP packet (key.valid), and whether it is a
    // pure acknowledgement: ACK alone, no data, whole, small enough to hold.
    static bool read(std::span<const std::uint8_t> p, Key& key, std::uint32_t& ack, std::uint16_t& window) {
        if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
        const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
        // Ports only in a first fragment.
        if (ihl < 20 || p.size() < ihl + 20 || ((p[6] & 0x1f) | p[7]) != 0) return false;
        std::memcpy(key.addresses, p.data() + 12, 8);
        std::memcpy(key.ports, p.data() + ihl, 4);
        key.valid = true;
        const std::size_t thl = std::size_t(p[ihl + 12] >> 4) * 4;
        const std::size_t total = text::read_be16(p.data() + 2);
        if (thl < 20 || total != ihl + thl || p.size() != total || total > MAX_PACKET || (p[6] & 0x20)) return false;
        if (p[ihl + 13] != 0x10) return false;  // ACK and nothing else
        ack = text::read_be32(p.data() + ihl + 8);
        window = text::read_be16(p.data() + ihl + 14);
        return true;
    }

    std::array<Held, CAPACITY> held_{};
    std::size_t count_ = 0;
};

}  // namespace qirv::netstack
