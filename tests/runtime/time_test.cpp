/*
 * Runs the sleep, time-out and deadline helpers on a two-thread runtime that the fixture starts
 * before each test. Each awaitable is driven to its end with block_on, so a result is checked only
 * once the operation has finished. Operations meant to complete get a generous limit, while those
 * meant to run out get a short or already past one.
 */
#include "runtime/time.h"

#include "helpers.h"
#include "hang_guard.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qirv::rt {
namespace {

using namespace std::chrono_literals;
using qirv::testing::HANG_GUARD;
using testing::flag;
using testing::wait_for_value;

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    Runtime rt{2};
};

// The sleeps and time-outs below are what is tested: they keep their lengths.
TEST_F(TimeTest, SleepLastsAtLeastItsDuration) {
    const auto start = Clock::now();
    rt.block_on(sleep(20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
    rt.block_on(sleep(-5s));  // already over
}

TEST_F(TimeTest, TimeoutPassesTheValueOrTheResultThrough) {
    auto value = []() -> asio::awaitable<int> { co_return 5; };
    auto failure = []() -> asio::awaitable<Result<int>> { co_return err("bad frame"); };
    auto nothing = []() -> asio::awaitable<void> { co_return; };
    EXPECT_EQ(*rt.block_on(timeout(HANG_GUARD, value())), 5);
    Result<int> r = rt.block_on(timeout(HANG_GUARD, failure()));
    EXPECT_EQ(r.error().message, "bad frame");
    EXPECT_TRUE(rt.block_on(timeout(HANG_GUARD, nothing())));
}

TEST_F(TimeTest, AnElapsedTimeoutCancelsTheOperation) {
    // tx stays alive and sends nothing, so only cancellation can end the receive.
    auto [tx, rx] = oneshot<int>();
    auto unwound = flag();
    auto r = rt.block_on(timeout(20ms, wait_for_value(std::move(rx), unwound)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), deadline_elapsed());
    // Cancelled and ended before the time-out was reported.
    EXPECT_TRUE(*unwound);
    EXPECT_TRUE(tx.is_closed());
}

TEST_F(TimeTest, APassedDeadlineStillLetsAReadyOperationWin) {
    auto [tx, rx] = oneshot<int>();
    auto past = Clock::now() - 1s;
    // The same rx is awaited again below, so an elapsed time-out must leave the channel usable.
    EXPECT_EQ(rt.block_on(timeout_at(past, rx.recv())).error(), deadline_elapsed());
    ASSERT_TRUE(tx.send(8));
    EXPECT_EQ(*rt.block_on(timeout_at(past, rx.recv())), 8);
}

TEST_F(TimeTest, DeadlinesSaturateInsteadOfOverflowing) {
    EXPECT_EQ(deadline_after(Clock::duration::max()), Clock::time_point::max());
    const auto before = Clock::now();
    // A negative delay is clamped to the present: the result must lie between the two clock
    // readings, not an hour earlier.
    const auto past = deadline_after(-1h);
    EXPECT_GE(past, before);
    EXPECT_LE(past, Clock::now());
    auto value = []() -> asio::awaitable<int> { co_return 1; };
    EXPECT_EQ(*rt.block_on(timeout(Clock::duration::max(), value())), 1);
}

}  // namespace
}  // namespace qirv::rt
