#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>

namespace qirv::wireguard {
namespace {

using V = ReplayWindow::Verdict;
constexpr std::uint64_t W = COUNTER_WINDOW_SIZE;

// Cases at the window's edges, in order, on one window.
TEST(ReplayWindow, EdgeTable) {
    struct Case {
        std::uint64_t counter;
        V verdict;
    } cases[] = {
        {0, V::Fresh},
        {1, V::Fresh},
        {1, V::Duplicate},
        {9, V::Fresh},
        {8, V::Fresh},
        {7, V::Fresh},
        {7, V::Duplicate},
        {W + 9, V::Fresh},       // the window now starts at 9
        {9, V::Duplicate},       // oldest still inside: remembered
        {8, V::OutOfWindow},     // one behind the window
        {10, V::Fresh},          // inside and unseen
        {W + 8, V::Fresh},       // just below the newest
        {W + 8, V::Duplicate},
        {W + 9, V::Duplicate},   // the newest itself
        {W + 10 + 64, V::Fresh}, // slides by more than a word
        {10, V::OutOfWindow},
        {74, V::Fresh},          // the window's first counter
        {73, V::OutOfWindow},
        {2 * W + 200, V::Fresh}, // jumps past the whole bitmap
        {W + 201, V::Fresh},     // fresh: bits of the old range were cleared
        {W + 199, V::OutOfWindow},
        {REJECT_AFTER_MESSAGES - 1, V::Fresh},
        {REJECT_AFTER_MESSAGES, V::OutOfWindow},
        {std::numeric_limits<std::uint64_t>::max(), V::OutOfWindow},
        {REJECT_AFTER_MESSAGES - 2, V::Fresh},
        {REJECT_AFTER_MESSAGES - 1, V::Duplicate},
        {REJECT_AFTER_MESSAGES - 1 - W, V::Fresh},
        {REJECT_AFTER_MESSAGES - 2 - W, V::OutOfWindow},
    };
    ReplayWindow w;
    int row = 0;
    for (const auto& c : cases) {
        ++row;
        EXPECT_EQ(w.check(c.counter), c.verdict) << "row " << row << " check " << c.counter;
        EXPECT_EQ(w.accept(c.counter), c.verdict) << "row " << row << " accept " << c.counter;
    }
}

// Against a deliberately naive model: a set of every counter seen.
TEST(ReplayWindow, MatchesNaiveModelOnReorderedStream) {
    std::mt19937_64 rng(1234);
    ReplayWindow w;
    std::set<std::uint64_t> seen;
    std::uint64_t greatest = 0;
    bool any = false;
    std::uint64_t base = 0;
    for (int i = 0; i < 20000; ++i) {
        base += rng() % 4;
        // Mostly near the front, sometimes far behind, sometimes a big jump.
        std::uint64_t c = base + rng() % 64;
        const auto pick = rng() % 100;
        if (pick < 10 && base > 3000) c = base - rng() % 3000;
        if (pick == 99) base += W / 2, c = base;
        const bool in_window = !any || c + W >= greatest;
        const V expect = !in_window ? V::OutOfWindow : seen.count(c) ? V::Duplicate : V::Fresh;
        ASSERT_EQ(w.accept(c), expect) << "step " << i << " counter " << c << " greatest " << greatest;
        if (expect == V::Fresh) {
            seen.insert(c);
            if (!any || c > greatest) greatest = c;
            any = true;
        }
    }
}

}  // namespace
}  // namespace qirv::wireguard
