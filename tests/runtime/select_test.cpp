/*
 * Checks select() and select_biased(), which run several coroutines, return the first to finish as
 * a variant whose index names the branch, and cancel the rest. The losers must have unwound before
 * the result is handed over, and a losing recv must not take a value with it. The last two tests
 * compare the policies for branches that are ready together: select() has to share the wins, while
 * select_biased() prefers the earlier argument.
 */
#include "runtime/select.h"

#include "helpers.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "test_contexts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qirv::rt {
namespace {

using namespace std::chrono_literals;
using qirv::testing::HANG_GUARD;
using qirv::testing::SteppedContext;
using testing::flag;
using testing::wait_for_value;

class SelectTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    Runtime rt{4};
};

TEST_F(SelectTest, TheFirstToFinishWinsAndTheOtherIsCancelled) {
    auto [ready_tx, ready_rx] = oneshot<std::string>();
    auto [never_tx, never_rx] = oneshot<int>();
    ASSERT_TRUE(ready_tx.send("stop"));
    auto unwound = flag();

    // The branch that can finish is the second argument, so index 1 shows that readiness decides
    // here and not position.
    auto r = rt.block_on(select(wait_for_value(std::move(never_rx), unwound), ready_rx.recv()));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(*std::get<1>(r), "stop");
    // The loser has unwound by the time select returns.
    EXPECT_TRUE(*unwound);
    // The loser's frame owned the receiver, so its end closes the channel for the sender.
    EXPECT_TRUE(never_tx.is_closed());
}

TEST_F(SelectTest, OverThreeBranchesWithVoidOnes) {
    auto [tx, rx] = oneshot<int>();
    // tx stays in scope unsent: dropping it would close the channel and make the third branch
    // ready too. A void branch has no value to give, so std::monostate takes its slot.
    auto r = rt.block_on(select(sleep(1h), sleep(1ms), rx.recv()));
    EXPECT_EQ(r.index(), 1u);
    static_assert(std::is_same_v<std::variant_alternative_t<1, decltype(r)>, std::monostate>);
}

TEST_F(SelectTest, AnExceptionFromTheWinnerIsRethrown) {
    auto failing = []() -> asio::awaitable<int> {
        co_await sleep(0ms);
        throw std::runtime_error("reader failed");
    };
    // Returning at all also needs the one-hour sleep to be cancelled when the other branch throws.
    EXPECT_THROW(rt.block_on(select(failing(), sleep(1h))), std::runtime_error);
}

TEST_F(SelectTest, CancellingTheWaitCancelsEveryBranch) {
    auto [tx_a, rx_a] = oneshot<int>();
    auto [tx_b, rx_b] = oneshot<int>();
    auto unwound_a = flag(), unwound_b = flag();
    SteppedContext stepped;
    auto h = stepped.spawn(select(wait_for_value(std::move(rx_a), unwound_a),
                                  wait_for_value(std::move(rx_b), unwound_b)));
    stepped.settle();
    EXPECT_FALSE(h.is_finished());
    h.cancel();
    ASSERT_TRUE(stepped.finish(h));
    EXPECT_EQ(h.wait_for(HANG_GUARD).error().message, TASK_CANCELLED);
    EXPECT_TRUE(*unwound_a);
    EXPECT_TRUE(*unwound_b);
}

// Both branches are always ready: each must still win a fair share, and the
// losing branch must never swallow a value.
TEST_F(SelectTest, ReadyBranchesWinInTurnAndLoseNothing) {
    constexpr int rounds = 200;
    // Room for all the rounds, so both queues can be filled before anybody reads.
    auto [tx_a, rx_a] = channel<int>(rounds);
    auto [tx_b, rx_b] = channel<int>(rounds);
    for (int i = 0; i < rounds; ++i) {
        ASSERT_TRUE(tx_a.try_send(int(i)));
        ASSERT_TRUE(tx_b.try_send(int(i)));
    }

    struct Tally {
        int wins[2] = {0, 0};
        int next[2] = {0, 0};
        bool in_order = true;
    };
    auto tally = rt.block_on([](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<Tally> {
        Tally t;
        for (int i = 0; i < rounds; ++i) {
            // Each round starts two new recv coroutines and cancels one of them, which is where a
            // value could get lost.
            auto r = co_await select(a.recv(), b.recv());
            const auto side = r.index();
            const int v = side == 0 ? *std::get<0>(r) : *std::get<1>(r);
            // Had a losing recv swallowed the 1, this side would see 0 and then 2 while next is
            // still 1.
            t.in_order = t.in_order && v == t.next[side];
            ++t.next[side];
            ++t.wins[side];
        }
        co_return t;
    }(rx_a, rx_b));

    // A loose bound of a tenth of the 200 rounds. A fixed preference would give 200 wins to 0 and
    // fail.
    EXPECT_GE(tally.wins[0], 20);
    EXPECT_GE(tally.wins[1], 20);
    // Every value taken was the next of its channel; what is left is whole.
    EXPECT_TRUE(tally.in_order);
    int left = 0;
    while (rx_a.try_recv()) ++left;
    while (rx_b.try_recv()) ++left;
    // 400 values were queued and 200 taken, one a round, so 200 must be left.
    EXPECT_EQ(left, 2 * rounds - rounds);
}

TEST_F(SelectTest, BiasedSelectLetsTheFirstReadyBranchWinEveryTime) {
    auto [stop_tx, stop_rx] = oneshot<void>();
    auto [tx, rx] = channel<int>(8);
    ASSERT_TRUE(stop_tx.send());
    ASSERT_TRUE(tx.try_send(1));
    auto wins = rt.block_on([](OneshotReceiver<void>& stop, Receiver<int>& lines) -> asio::awaitable<int> {
        int stop_wins = 0;
        for (int i = 0; i < 50; ++i) {
            // Only the first pass gets the signal; later passes see the
            // channel closed, which is just as ready.
            auto r = co_await select_biased(stop.recv(), lines.recv());
            stop_wins += r.index() == 0;
        }
        co_return stop_wins;
    }(stop_rx, rx));
    EXPECT_EQ(wins, 50);
    // The queue was ready in all 50 rounds as well, yet its losing recv never removed the 1.
    EXPECT_EQ(**rx.try_recv(), 1);  // still queued
}

}  // namespace
}  // namespace qirv::rt
