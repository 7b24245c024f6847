#include "wireguard/replay.h"

#include <algorithm>

namespace qirv::wireguard {

ReplayWindow::Verdict ReplayWindow::check(std::uint64_t counter) const {
    if (counter >= REJECT_AFTER_MESSAGES) return Verdict::OutOfWindow;
    // Bits are kept for counter + 1, so that 0 can mean "nothing yet".
    const std::uint64_t their = counter + 1;
    if (their + COUNTER_WINDOW_SIZE < next_) return Verdict::OutOfWindow;
    if (their > next_) return Verdict::Fresh;
    const std::uint64_t word = backtrack_[(their / WORD_BITS) & (WORDS - 1)];
    return (word >> (their % WORD_BITS)) & 1 ? Verdict::Duplicate : Verdict::Fresh;
}

ReplayWindow::Verdict ReplayWindow::accept(std::uint64_t counter) {
    const Verdict v = check(counter);
    if (v != Verdict::Fresh) return v;
    const std::uint64_t their = counter + 1;
    const std::uint64_t index = their / WORD_BITS;
    if (their > next_) {
        // Slide: clear the words between the old newest and the new one
        // (all of them when the jump passes the whole bitmap).
        const std::uint64_t current = next_ / WORD_BITS;
        const std::uint64_t top = std::min<std::uint64_t>(index - current, WORDS);
        for (std::uint64_t i = 1; i <= top; ++i) backtrack_[(current + i) & (WORDS - 1)] = 0;
        next_ = their;
    }
    backtrack_[index & (WORDS - 1)] |= std::uint64_t{1} << (their % WORD_BITS);
    return Verdict::Fresh;
}

}  // namespace qirv::wireguard
