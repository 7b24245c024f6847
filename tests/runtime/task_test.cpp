#include "runtime/task.h"

#include "hang_guard.h"
#include "helpers.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <thread>

#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>

namespace qirv::rt {
namespace {

using namespace std::chrono_literals;
using testing::flag;
using testing::wait_for_value;

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    Runtime rt{4};
};

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<Result<int>> refused() { co_return err("connection refused"); }
asio::awaitable<void> throws_text() {
    co_await sleep(0ms);
    throw std::runtime_error("boom");
}
asio::awaitable<void> throws_int() {
    co_await sleep(0ms);
    throw 7;
}

TEST_F(TaskTest, JoinYieldsTheValueAndPassesAResultThrough) {
    auto h = spawn(rt.executor(), answer());
    EXPECT_EQ(*rt.block_on(h.join()), 42);
    EXPECT_TRUE(h.is_finished());

    auto e = spawn(rt.executor(), refused());
    Result<int> r = e.wait_for(5s);  // one level, not Result<Result<int>>
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection refused");
}

TEST_F(TaskTest, TheResultIsTakenOnce) {
    auto h = spawn(rt.executor(), answer());
    EXPECT_EQ(*h.wait_for(5s), 42);
    EXPECT_EQ(h.wait_for(5s).error().message, "task result already taken");
}

TEST_F(TaskTest, CancelEndsTheTaskAtItsAwaitAndUnwindsIt) {
    auto [tx, rx] = oneshot<int>();
    auto unwound = flag();
    auto h = spawn(rt.executor(), wait_for_value(std::move(rx), unwound));
    EXPECT_FALSE(h.wait_for(20ms));  // parked on the channel
    EXPECT_FALSE(h.is_finished());

    h.cancel();
    auto r = h.wait_for(5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, TASK_CANCELLED);
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(*unwound);
    EXPECT_TRUE(tx.is_closed());
}

TEST_F(TaskTest, CancelRightAfterSpawnStopsTheTaskBeforeItsFirstWaitEnds) {
    auto h = spawn(rt.executor(), []() -> asio::awaitable<int> {
        co_await sleep(1h);
        co_return 1;
    }());
    h.cancel();
    EXPECT_EQ(h.wait_for(5s).error().message, TASK_CANCELLED);
}

TEST_F(TaskTest, CancelAfterTheEndChangesNothing) {
    auto h = spawn(rt.executor(), answer());
    while (!h.is_finished()) std::this_thread::sleep_for(1ms);
    h.cancel();
    EXPECT_EQ(*h.wait_for(5s), 42);
}

TEST_F(TaskTest, AnExceptionLeavingTheTaskIsAPanic) {
    EXPECT_EQ(spawn(rt.executor(), throws_text()).wait_for(5s).error().message, "task panicked: boom");
    EXPECT_EQ(spawn(rt.executor(), throws_int()).wait_for(5s).error().message, TASK_PANICKED);
}

TEST_F(TaskTest, WaitsWithADeadlineGiveUpWithoutCancellingTheTask) {
    auto [tx, rx] = oneshot<int>();
    auto unwound = flag();
    auto h = spawn(rt.executor(), wait_for_value(std::move(rx), unwound));

    auto sync = h.wait_for(20ms);
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().message, DEADLINE_ELAPSED);

    auto async = rt.block_on(timeout(20ms, h.join()));
    ASSERT_FALSE(async);
    EXPECT_EQ(async.error().message, DEADLINE_ELAPSED);

    EXPECT_FALSE(h.is_finished());
    EXPECT_FALSE(*unwound);
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(*rt.block_on(timeout(5s, h.join())), 3);
}

TEST_F(TaskTest, DroppingTheHandleDetachesTheTask) {
    auto [go_tx, go_rx] = oneshot<int>();
    auto [done_tx, done_rx] = oneshot<int>();
    {
        auto h = spawn(rt.executor(),
                       [](OneshotReceiver<int> go, OneshotSender<int> done) -> asio::awaitable<void> {
                           auto v = co_await go.recv();
                           (void)done.send(*v + 1);
                       }(std::move(go_rx), std::move(done_tx)));
    }
    ASSERT_TRUE(go_tx.send(1));
    EXPECT_EQ(*rt.block_on(timeout(5s, done_rx.recv())), 2);
}

TEST_F(TaskTest, ATaskSpawnedFromATaskRunsBesideItsParent) {
    // The child holds its worker until the parent has run again; sharing the
    // parent's strand it would wait forever.
    auto r = rt.block_on([]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto parent_ran = std::make_shared<std::latch>(1);
        auto child = spawn(ex, [](std::shared_ptr<std::latch> l) -> asio::awaitable<bool> {
            auto deadline = Clock::now() + 5s;
            while (!l->try_wait())
                if (Clock::now() > deadline) co_return false;
            co_return true;
        }(parent_ran));
        co_await sleep(1ms);
        parent_ran->count_down();
        co_return *co_await child.join();
    }());
    EXPECT_TRUE(r);
}

TEST(TaskShutdown, ATaskUnfinishedWhenTheRuntimeGoesCountsAsCancelled) {
    JoinHandle<void> h;
    {
        Runtime rt{2};
        rt.start();
        h = spawn(rt.executor(), sleep(1h));
        EXPECT_FALSE(h.wait_for(10ms));
    }
    EXPECT_TRUE(h.is_finished());
    EXPECT_EQ(h.wait_for(0ms).error().message, TASK_CANCELLED);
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
        ASSERT_TRUE(qirv::testing::eventually([&] { return started->load(); }));
        EXPECT_FALSE(h.wait_for(10ms));
    }
    EXPECT_TRUE(*unwound);
    EXPECT_EQ(h.wait_for(0ms).error().message, TASK_CANCELLED);
    // The sender outlives the runtime and finds nobody to wake.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace qirv::rt
