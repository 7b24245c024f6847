/*
 * Checks that all() runs a vector of coroutines side by side, hands back their values in the order
 * they were passed, and ends only when the last branch has ended, also after a cancel or an
 * exception. The first test uses the fixture's four workers. The other two drive a SteppedContext
 * by hand: settle() brings the branches to their waits, the test then sends, cancels or lets one
 * fail, and finish() carries the whole to its end.
 */
#include "runtime/all.h"

#include "helpers.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "test_contexts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qirv::rt {
namespace {

using namespace std::chrono_literals;
using qirv::testing::HANG_GUARD;
using qirv::testing::SteppedContext;
using testing::flag;
using testing::wait_for_value;

class AllTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    Runtime rt{4};
};

// Waits until all `n` branches have started, up to HANG_GUARD: a branch that
// ran alone would never see them.
asio::awaitable<int> together(std::shared_ptr<std::atomic<std::size_t>> started, std::size_t n, int value) {
    // Counts itself in before its first wait. Run one after another with n = 3, the first branch
    // would see 1 of 3 until the deadline and return -1, which is in no expected list.
    ++*started;
    const auto give_up = Clock::now() + HANG_GUARD;
    while (*started < n && Clock::now() < give_up) co_await sleep(1ms);
    co_return *started == n ? value : -1;
}

TEST_F(AllTest, EveryBranchRunsAtOnceAndItsValueKeepsItsPlace) {
    // 0 covers the empty vector, which must give an empty result. 32 is more than the four
    // workers, so branches have to share a worker while they wait.
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 32u}) {
        auto started = std::make_shared<std::atomic<std::size_t>>(0);
        std::vector<asio::awaitable<int>> branches;
        for (std::size_t i = 0; i < n; ++i) branches.push_back(together(started, n, static_cast<int>(i)));
        auto values = rt.block_on(all(std::move(branches)));
        std::vector<int> expected;
        for (std::size_t i = 0; i < n; ++i) expected.push_back(static_cast<int>(i));
        EXPECT_EQ(values, expected) << n;
    }
}

TEST_F(AllTest, CancellingTheWaitCancelsEveryBranchAndWaitsForItsEnd) {
    std::vector<OneshotSender<int>> senders;
    std::vector<std::shared_ptr<std::atomic<bool>>> unwound;
    std::vector<asio::awaitable<Result<int>>> branches;
    for (int i = 0; i < 5; ++i) {
        auto [tx, rx] = oneshot<int>();
        // The senders must stay alive: a dropped one would close its channel and end that branch
        // before the cancel.
        senders.push_back(std::move(tx));
        unwound.push_back(flag());
        branches.push_back(wait_for_value(std::move(rx), unwound.back()));
    }
    (void)senders[2].send(2);
    SteppedContext stepped;
    auto h = stepped.spawn(all(std::move(branches)));
    stepped.settle();
    // Branch 2 already has its value; the other four hold the whole back.
    EXPECT_FALSE(h.is_finished());
    h.cancel();
    ASSERT_TRUE(stepped.finish(h));
    auto r = h.wait_for(HANG_GUARD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err(std::string(TASK_CANCELLED)));
    // Each has unwound by the time the wait ended.
    for (const auto& u : unwound) EXPECT_TRUE(*u);
}

TEST_F(AllTest, ABranchsExceptionComesOnceAllHaveEnded) {
    auto unwound = flag();
    auto [tx, rx] = oneshot<int>();
    // Lets the test choose the moment of the throw, after both branches have started.
    auto [fail_tx, fail_rx] = oneshot<void>();
    auto failing = [](OneshotReceiver<void> go) -> asio::awaitable<Result<int>> {
        (void)co_await go.recv();
        throw std::runtime_error("branch failed");
    };
    std::vector<asio::awaitable<Result<int>>> branches;
    branches.push_back(failing(std::move(fail_rx)));
    branches.push_back(wait_for_value(std::move(rx), unwound));
    SteppedContext stepped;
    auto h = stepped.spawn(all(std::move(branches)));
    stepped.settle();
    (void)fail_tx.send();
    stepped.settle();
    // The failure is in; the other branch still waits, and so does the whole.
    EXPECT_FALSE(h.is_finished());
    EXPECT_FALSE(*unwound);
    (void)tx.send(1);
    ASSERT_TRUE(stepped.finish(h));
    auto ended = h.wait_for(HANG_GUARD);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "task panicked: branch failed");
}

}  // namespace
}  // namespace qirv::rt
