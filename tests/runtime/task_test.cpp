/*
 * Checks spawn() and the JoinHandle it returns: how a task's value, error, exception or
 * cancellation reaches the handle, and what waiting, cancelling and dropping the handle do to the
 * task. A result can be fetched from a coroutine with join() or from a plain thread with
 * wait_for(), but only once. Tests that need a task parked use a SteppedContext or a started flag
 * before they act. The TaskShutdown tests keep the handle outside the runtime's scope, because it
 * has to give an answer after the runtime is gone.
 */
#include "runtime/task.h"

#include "hang_guard.h"
#include "helpers.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "test_contexts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

namespace qirv::rt {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;
using qirv::testing::SteppedContext;
using testing::flag;
using testing::wait_for_value;

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    Runtime rt{4};
};

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<Result<int>> refused() { co_return err("connection refused"); }
// Suspends first, so the exception leaves a task that has already been resumed, not one in its
// first step.
asio::awaitable<void> throws_text() {
    co_await sleep(0ms);
    throw std::runtime_error("boom");
}
// An int carries no what() text, which gives the case of a panic without a message.
asio::awaitable<void> throws_int() {
    co_await sleep(0ms);
    throw 7;
}

TEST_F(TaskTest, JoinYieldsTheValueAndPassesAResultThrough) {
    auto h = spawn(rt.executor(), answer());
    EXPECT_EQ(*rt.block_on(h.join()), 42);
    EXPECT_TRUE(h.is_finished());

    auto e = spawn(rt.executor(), refused());
    Result<int> r = e.wait_for(HANG_GUARD);  // one level, not Result<Result<int>>
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection refused");
}

TEST_F(TaskTest, TheResultIsTakenOnce) {
    auto h = spawn(rt.executor(), answer());
    EXPECT_EQ(*h.wait_for(HANG_GUARD), 42);
    // The first wait moved the value out. A second one gets an error at once and does not block
    // for a result that cannot come.
    EXPECT_EQ(h.wait_for(HANG_GUARD).error().message, "task result already taken");
}

TEST_F(TaskTest, CancelEndsTheTaskAtItsAwaitAndUnwindsIt) {
    auto [tx, rx] = oneshot<int>();
    auto unwound = flag();
    SteppedContext stepped;
    auto h = stepped.spawn(wait_for_value(std::move(rx), unwound));
    stepped.settle();
    EXPECT_FALSE(h.is_finished());  // parked on the channel

    h.cancel();
    // cancel() only asks: the task ends when its context runs again, which finish() sees to.
    ASSERT_TRUE(stepped.finish(h));
    auto r = h.wait_for(HANG_GUARD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err(std::string(TASK_CANCELLED)));
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(*unwound);
    // The task's frame owned the receiver, so unwinding it closes the channel.
    EXPECT_TRUE(tx.is_closed());
}

TEST_F(TaskTest, CancelRightAfterSpawnStopsTheTaskBeforeItsFirstWaitEnds) {
    // The cancel may arrive before the coroutine's first step or during its sleep, and both must
    // end the same way. The hour is far longer than the test, so only the cancel can end the task.
    auto h = spawn(rt.executor(), []() -> asio::awaitable<int> {
        co_await sleep(1h);
        co_return 1;
    }());
    h.cancel();
    EXPECT_EQ(h.wait_for(HANG_GUARD).error().message, TASK_CANCELLED);
}

TEST_F(TaskTest, CancelAfterTheEndChangesNothing) {
    auto h = spawn(rt.executor(), answer());
    // The task has to be over before the cancel, or the cancel could win and replace the 42.
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    h.cancel();
    EXPECT_EQ(*h.wait_for(HANG_GUARD), 42);
}

TEST_F(TaskTest, AnExceptionLeavingTheTaskIsAPanic) {
    auto text = spawn(rt.executor(), throws_text());
    // The text of the exception follows a fixed prefix in the error, while panic() gives the text
    // alone.
    EXPECT_EQ(text.wait_for(HANG_GUARD).error(), err(Failure::TaskPanicked, "task panicked: boom"));
    EXPECT_EQ(text.panic(), "boom");
    auto silent = spawn(rt.executor(), throws_int());
    EXPECT_EQ(silent.wait_for(HANG_GUARD).error(), err(Failure::TaskPanicked, std::string(TASK_PANICKED)));
    // Empty here because the int had no text, and empty below because nothing was thrown. The
    // error from the wait, not panic(), tells the two apart.
    EXPECT_EQ(silent.panic(), "");
    auto returned = spawn(rt.executor(), answer());
    EXPECT_EQ(*returned.wait_for(HANG_GUARD), 42);
    EXPECT_EQ(returned.panic(), "");
}

TEST_F(TaskTest, WaitsWithADeadlineGiveUpWithoutCancellingTheTask) {
    auto [tx, rx] = oneshot<int>();
    auto unwound = flag();
    auto h = spawn(rt.executor(), wait_for_value(std::move(rx), unwound));

    // A test of the deadlines themselves: each runs out while the task waits.
    auto sync = h.wait_for(20ms);
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error(), deadline_elapsed());

    // The time-out cancels the join, not the task behind it. The result is not used up either: the
    // join at the end of this test still gets the 3.
    auto async = rt.block_on(timeout(20ms, h.join()));
    ASSERT_FALSE(async);
    EXPECT_EQ(async.error(), deadline_elapsed());

    EXPECT_FALSE(h.is_finished());
    EXPECT_FALSE(*unwound);
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(*rt.block_on(timeout(HANG_GUARD, h.join())), 3);
}

TEST_F(TaskTest, DroppingTheHandleDetachesTheTask) {
    auto [go_tx, go_rx] = oneshot<int>();
    // Stands in for the handle: with that gone, this channel is the only way to see that the task
    // went on.
    auto [done_tx, done_rx] = oneshot<int>();
    {
        auto h = spawn(rt.executor(),
                       [](OneshotReceiver<int> go, OneshotSender<int> done) -> asio::awaitable<void> {
                           auto v = co_await go.recv();
                           (void)done.send(*v + 1);
                       }(std::move(go_rx), std::move(done_tx)));
    }
    // Sent only after the handle is gone, so the task has to survive the drop to receive the 1 and
    // answer 2.
    ASSERT_TRUE(go_tx.send(1));
    EXPECT_EQ(*rt.block_on(timeout(HANG_GUARD, done_rx.recv())), 2);
}

TEST_F(TaskTest, ATaskSpawnedFromATaskRunsBesideItsParent) {
    // The child holds its worker from its start until the parent has run
    // again; sharing the parent's strand it would wait forever.
    auto r = rt.block_on([]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto parent_ran = std::make_shared<std::latch>(1);
        auto [started_tx, started_rx] = oneshot<void>();
        auto child = spawn(ex, [](std::shared_ptr<std::latch> l, OneshotSender<void> started) -> asio::awaitable<bool> {
            (void)started.send();
            auto deadline = Clock::now() + HANG_GUARD;
            // Spins without co_await, so it gives up neither its worker nor its strand until the
            // latch opens or the deadline passes.
            while (!l->try_wait())
                if (Clock::now() > deadline) co_return false;
            co_return true;
        }(parent_ran, std::move(started_tx)));
        (void)co_await started_rx.recv();
        // Reached only after the child has reported its start, so parent and child are shown to
        // overlap and not to run one after the other.
        parent_ran->count_down();
        co_return *co_await child.join();
    }());
    EXPECT_TRUE(r);
}

TEST(TaskShutdown, ATaskUnfinishedWhenTheRuntimeGoesCountsAsCancelled) {
    // Declared outside the block so that it outlives the runtime and can be asked afterwards.
    JoinHandle<void> h;
    {
        Runtime rt{2};
        rt.start();
        auto started = flag();
        h = spawn(rt.executor(), [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
            *started = true;
            co_await sleep(1h);  // never ends on its own
        }(started));
        // Makes sure the task has begun, so the runtime goes while it is under way and not while
        // it is still queued.
        ASSERT_TRUE(eventually([&] { return started->load(); }));
        EXPECT_FALSE(h.is_finished());
    }
    EXPECT_TRUE(h.is_finished());
    // No worker is left to finish anything, so the outcome must have been stored while the runtime
    // was going away.
    EXPECT_EQ(h.wait_for(HANG_GUARD).error().message, TASK_CANCELLED);
    h.cancel();  // harmless now
}

TEST(TaskShutdown, TasksParkedOnChannelsAreUnwoundWithTheRuntime) {
    auto [tx, rx] = oneshot<int>();
    auto unwound = flag();
    auto started = flag();
    JoinHandle<Result<int>> h;
    {
        Runtime rt{2};
        rt.start();
        h = spawn(rt.executor(), wait_for_value(std::move(rx), unwound, started));
        // The flag is set just before the recv, when the frame and its guard already exist, so
        // unwound can only turn true by destroying them.
        ASSERT_TRUE(eventually([&] { return started->load(); }));
        EXPECT_FALSE(h.is_finished());
    }
    EXPECT_TRUE(*unwound);
    EXPECT_EQ(h.wait_for(HANG_GUARD).error().message, TASK_CANCELLED);
    // The sender outlives the runtime and finds nobody to wake.
    EXPECT_TRUE(tx.is_closed());
    // The receiver went with the frame, so the send must fail cleanly without touching the runtime
    // that is gone.
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace qirv::rt
