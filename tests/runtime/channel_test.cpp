/*
 * Checks the two channel kinds: oneshot, which carries a single value or a bare signal, and
 * channel, a bounded queue with copyable senders and one receiver. The tests look at what each end
 * sees when the other is slow, gone or cancelled. Where real threads matter, coroutines run on the
 * fixture's runtime; where a send or recv must be seen parked, a SteppedContext is settled first
 * and the other end is moved only afterwards. Ends are dropped by moving them into a local of a
 * small block.
 */
#include "runtime/channel.h"

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "test_contexts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qirv::rt {
namespace {

using qirv::testing::HANG_GUARD;
using qirv::testing::SteppedContext;

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    Runtime rt{4};
};

// ---- one-shot ----

TEST_F(ChannelTest, OneshotDeliversTheValue) {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    // A plain thread sends, so the value may come before or after recv starts to wait; both orders
    // must work. The payload is move-only, which rules out a copy on the way.
    std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(std::make_unique<int>(7))); });
    auto r = rt.block_on(rx.recv());
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 7);
    // Received once; afterwards the channel is closed.
    auto again = rt.block_on(rx.recv());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, CHANNEL_CLOSED);
}

TEST_F(ChannelTest, OneshotIsClosedWhenTheSenderIsDroppedUnsent) {
    auto [tx, rx] = oneshot<int>();
    // The receiver is a parameter, so the coroutine's frame owns it. The lambda object itself dies
    // at the end of this statement, which is harmless because it captures nothing.
    auto waiting = spawn(rt.executor(), [](OneshotReceiver<int> rx) -> asio::awaitable<Result<int>> {
        co_return co_await rx.recv();
    }(std::move(rx)));
    { auto dropped = std::move(tx); }
    auto r = waiting.wait_for(HANG_GUARD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, CHANNEL_CLOSED);
}

TEST_F(ChannelTest, OneshotTryRecvTellsNothingYetValueAndClosed) {
    auto [tx, rx] = oneshot<std::string>();
    // An empty optional means nothing yet. A filled one holds a Result, which is either the value
    // or, as further down, the closed error.
    EXPECT_FALSE(rx.try_recv().has_value());
    ASSERT_TRUE(tx.send("up"));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, "up");
    auto after = rx.try_recv();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->error().message, CHANNEL_CLOSED);
}

TEST_F(ChannelTest, OneshotSendsAtMostOnceAndKeepsTheValueWhenTheReceiverIsGone) {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    std::string value = "keep me";
    // std::move is only a cast. A failed send must leave the string as it was, which is why value
    // can be compared again below.
    auto r = tx.send(std::move(value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, CHANNEL_CLOSED);
    EXPECT_EQ(value, "keep me");

    auto [tx2, rx2] = oneshot<int>();
    ASSERT_TRUE(tx2.send(1));
    // The refused second send must not replace the 1 that is still waiting to be read.
    EXPECT_FALSE(tx2.send(2));  // spent
    EXPECT_EQ(**rx2.try_recv(), 1);
}

TEST_F(ChannelTest, OneshotVoidIsASignal) {
    auto [tx, rx] = oneshot<void>();
    ASSERT_TRUE(tx.send());
    EXPECT_TRUE(rt.block_on(rx.recv()));

    auto [tx2, rx2] = oneshot<void>();
    { auto dropped = std::move(tx2); }
    // A sender dropped unsent gives an error, so a waiter can tell a signal from a lost sender.
    EXPECT_FALSE(rt.block_on(rx2.recv()));
}

// ---- bounded ----

TEST_F(ChannelTest, SendWaitsWhileFullAndResumesWhenAPlaceFrees) {
    auto [tx, rx] = channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    int third = 3;
    // A full queue refuses at once and must not move from the argument, so third still reads 3.
    auto full = tx.try_send(std::move(third));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, CHANNEL_FULL);
    EXPECT_EQ(third, 3);

    SteppedContext stepped;
    auto sending = stepped.spawn(tx.send(3));
    stepped.settle();
    // As far as it goes: blocked by the full queue.
    EXPECT_FALSE(sending.is_finished());

    // Taking the 1 frees one of the two places. The waiting send then queues its 3 behind the 2,
    // so the order stays 1, 2, 3.
    EXPECT_EQ(**rx.try_recv(), 1);
    ASSERT_TRUE(stepped.finish(sending));
    EXPECT_TRUE(sending.wait_for(HANG_GUARD));
    EXPECT_EQ(**rx.try_recv(), 2);
    EXPECT_EQ(**rx.try_recv(), 3);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(ChannelTest, ACancelledWaitingSendQueuesNothing) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    SteppedContext stepped;
    auto sending = stepped.spawn(tx.send(2));
    stepped.settle();
    EXPECT_FALSE(sending.is_finished());
    sending.cancel();
    ASSERT_TRUE(stepped.finish(sending));
    EXPECT_EQ(sending.wait_for(HANG_GUARD).error().message, TASK_CANCELLED);
    // Only the 1 is there: the cancelled 2 must not slip in when this read frees the place.
    EXPECT_EQ(**rx.try_recv(), 1);
    EXPECT_FALSE(rx.try_recv().has_value());
    // The place it waited for is free for the next sender.
    EXPECT_TRUE(tx.try_send(3));
}

TEST_F(ChannelTest, RecvDrainsThenReportsClosedWhenEverySenderIsGone) {
    auto [tx, rx] = channel<std::string>(8);
    // A second sender on the same channel. Dropping tx alone must not close it, as the send of "c"
    // through tx2 shows.
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx2.try_send("b"));
    { auto dropped = std::move(tx); }
    ASSERT_TRUE(tx2.try_send("c"));
    { auto dropped = std::move(tx2); }

    auto drained = rt.block_on([](Receiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (;;) {
            auto r = co_await rx.recv();
            // Values queued before the last sender went come out first. The error follows as a
            // fourth entry, so one comparison checks both content and order.
            if (!r) {
                got.push_back(r.error().message);
                co_return got;
            }
            got.push_back(*r);
        }
    }(std::move(rx)));
    EXPECT_EQ(drained, (std::vector<std::string>{"a", "b", "c", std::string(CHANNEL_CLOSED)}));
}

TEST_F(ChannelTest, DroppingTheReceiverReleasesAWaitingSender) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    SteppedContext stepped;
    auto sending = stepped.spawn(tx.send(2));
    stepped.settle();
    EXPECT_FALSE(sending.is_finished());
    { auto dropped = std::move(rx); }
    // With the receiver gone no place will ever free, so the parked send has to be woken with an
    // error instead of waiting on.
    ASSERT_TRUE(stepped.finish(sending));
    auto r = sending.wait_for(HANG_GUARD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, CHANNEL_CLOSED);
    EXPECT_TRUE(tx.is_closed());
    // The queue was full when the receiver went, yet the answer must be closed and not full, or a
    // caller might keep retrying.
    int v = 9;
    EXPECT_EQ(tx.try_send(std::move(v)).error().message, CHANNEL_CLOSED);
}

TEST_F(ChannelTest, ManyProducersOnManyWorkersLoseNothingAndKeepEachOneSOrder) {
    // 8 times 500 values pass through 16 places, so the producers outrun the queue and have to
    // wait for room.
    constexpr int producers = 8, per_producer = 500;
    auto [tx, rx] = channel<std::pair<int, int>>(16);
    std::vector<JoinHandle<void>> handles;
    for (int p = 0; p < producers; ++p)
        handles.push_back(spawn(rt.executor(), [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
            for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
        }(tx, p)));
    { auto dropped = std::move(tx); }

    // The test's own sender is gone by now, and each producer's copy goes with its frame. The loop
    // below ends on the closed error after the last one; a sender kept here would make it wait
    // forever.
    auto next = rt.block_on([](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(producers, 0);
        while (auto r = co_await rx.recv()) {
            auto [p, i] = *r;
            // next[p] is both the count of values seen from p and the number due next. If {3, 0}
            // were followed by {3, 2}, i would be 2 against a next[3] of 1.
            EXPECT_EQ(i, next[p]);
            next[p] = i + 1;
        }
        co_return next;
    }(std::move(rx)));
    EXPECT_EQ(next, std::vector<int>(producers, per_producer));
    for (auto& h : handles) EXPECT_TRUE(h.wait_for(HANG_GUARD));
}

TEST_F(ChannelTest, CancelledRecvLeavesTheValueInTheChannel) {
    auto [tx, rx] = channel<int>(4);
    SteppedContext stepped;
    auto receiving = stepped.spawn(rx.recv());
    stepped.settle();
    EXPECT_FALSE(receiving.is_finished());
    receiving.cancel();
    ASSERT_TRUE(stepped.finish(receiving));
    auto r = receiving.wait_for(HANG_GUARD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err(std::string(TASK_CANCELLED)));
    // Sent after the cancel: a waiter left behind by the cancelled recv could take the 5, and the
    // recv below would never get it.
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(*rt.block_on(rx.recv()), 5);
}

}  // namespace
}  // namespace qirv::rt
