#pragma once
// Packets waiting for a session, oldest first. The slots keep their storage,
// so once each has held a packet of the largest size seen, queueing
// allocates nothing.

#include "wireguard/messages.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qirv::wireguard {

class StagedPackets {
public:
    // Drops the oldest packet when MAX_STAGED_PACKETS are already waiting.
    void push(std::span<const std::uint8_t> packet) {
        if (count_ == slots_.size()) pop();
        slots_[(head_ + count_) % slots_.size()].assign(packet.begin(), packet.end());
        ++count_;
    }
    std::span<const std::uint8_t> front() const { return slots_[head_]; }
    void pop() {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    void clear() {
        head_ = 0;
        count_ = 0;
    }

private:
    std::array<std::vector<std::uint8_t>, MAX_STAGED_PACKETS> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace qirv::wireguard
