#include "runtime/all.h"

#include "helpers.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qirv::rt {
namespace {

using namespace std::chrono_literals;
using testing::flag;
using testing::wait_for_value;

class AllTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    Runtime rt{4};
};

// Waits until all `n` branches have started, up to 5 s: a branch that ran
// alone would never see them.
asio::awaitable<int> together(std::shared_ptr<std::atomic<std::size_t>> started, std::size_t n, int value) {
    ++*started;
    for (int i = 0; i < 5000 && *started < n; ++i) co_await sleep(1ms);
    co_return *started == n ? value : -1;
}

TEST_F(AllTest, EveryBranchRunsAtOnceAndItsValueKeepsItsPlace) {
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
        senders.push_back(std::move(tx));
        unwound.push_back(flag());
        branches.push_back(wait_for_value(std::move(rx), unwound.back()));
    }
    (void)senders[2].send(2);
    auto r = rt.block_on(timeout(50ms, all(std::move(branches))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, DEADLINE_ELAPSED);
    // Each has unwound by the time the wait ended.
    for (const auto& u : unwound) EXPECT_TRUE(*u);
}

TEST_F(AllTest, ABranchsExceptionComesOnceAllHaveEnded) {
    auto unwound = flag();
    auto [tx, rx] = oneshot<int>();
    auto failing = []() -> asio::awaitable<Result<int>> {
        co_await sleep(0ms);
        throw std::runtime_error("branch failed");
    };
    std::vector<asio::awaitable<Result<int>>> branches;
    branches.push_back(failing());
    branches.push_back(wait_for_value(std::move(rx), unwound));
    auto h = spawn(rt.executor(), all(std::move(branches)));
    EXPECT_FALSE(h.wait_for(50ms));
    EXPECT_FALSE(*unwound);
    (void)tx.send(1);
    auto ended = h.wait_for(5s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "task panicked: branch failed");
}

}  // namespace
}  // namespace qirv::rt
