#pragma once
// The receive counter of one session: a sliding bitmap window as in RFC 6479,
// refusing counters seen before, counters too far behind the newest, and
// counters at or beyond REJECT_AFTER_MESSAGES.

#include "wireguard/messages.h"

#include <array>
#include <cstdint>

namespace qirv::wireguard {

class ReplayWindow {
public:
    enum class Verdict : std::uint8_t { Fresh, Duplicate, OutOfWindow };

    // What `accept` would say, without recording anything: lets the data
    // path refuse a replay before spending a decryption on it.
    Verdict check(std::uint64_t counter) const;
    // Records `counter` when it is fresh. Call only after the packet
    // carrying it was authenticated.
    Verdict accept(std::uint64_t counter);

private:
    static constexpr std::size_t WORD_BITS = 64;
    static constexpr std::size_t WORDS = COUNTER_BITS_TOTAL / WORD_BITS;
    static_assert((WORDS & (WORDS - 1)) == 0, "the bitmap is indexed by masking");

    // One more than the greatest counter accepted; 0 while none was.
    std::uint64_t next_ = 0;
    std::array<std::uint64_t, WORDS> backtrack_{};
};

}  // namespace qirv::wireguard
