/*
 * Checks the worker runtime and the pool that runs blocking calls for coroutines. The first tests
 * cover block_on, restarting, a throwing handler and real parallelism. The pool tests hold calls
 * on promises, so that the test decides when a call returns: it waits for a sign that the call is
 * running, looks at what the coroutines do meanwhile, then releases it. A held call must be
 * released before its runtime can finish going away, which fixes the order of steps in several
 * tests.
 */
#include "runtime/runtime.h"

#include "runtime/blocking.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "hang_guard.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace qirv::rt {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
    Runtime rt{2};
    // No start() comes first in this test, so block_on has to work without one.
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<std::string> { co_return "ready"; }()), "ready");
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                     // Suspends once, so the exception is thrown from a resumed coroutine and not
                     // from its first step.
                     co_await sleep(0ms);
                     throw std::logic_error("unreachable state");
                 }()),
                 std::logic_error);
}

TEST(Runtime, StartsAgainAfterStopAndJoin) {
    Runtime rt{2};
    rt.start();
    rt.start();  // no effect
    rt.stop();
    rt.join();
    rt.start();
    // The sleep makes the coroutine suspend and be resumed by a timer, so the restarted runtime
    // must serve timers as well as run code.
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> {
                  co_await sleep(1ms);
                  co_return 3;
              }()),
              3);
}

TEST(Runtime, AThrowingHandlerDoesNotTakeAWorkerAway) {
    Runtime rt{1};
    rt.start();
    // Posted directly and not spawned as a task, so there is no handle to take the exception. With
    // a single worker, losing that thread would leave nobody to run what follows.
    asio::post(rt.executor(), [] { throw std::runtime_error("stray handler"); });
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> {
                  co_await sleep(1ms);
                  co_return 2;
              }()),
              2);
}

TEST(Runtime, TasksRunOnSeveralWorkersAtOnce) {
    // Two tasks that each wait for the other on a plain thread barrier: only
    // two workers running at the same time can finish them.
    Runtime rt{2};
    rt.start();
    auto meet = std::make_shared<std::latch>(2);
    auto task = [](std::shared_ptr<std::latch> meet) -> asio::awaitable<bool> {
        meet->count_down();
        auto deadline = Clock::now() + HANG_GUARD;
        // Spins without co_await and so keeps its worker. On a single worker the second task could
        // not count down, and the first would return false at the deadline.
        while (!meet->try_wait())
            if (Clock::now() > deadline) co_return false;
        co_return true;
    };
    auto a = spawn(rt.executor(), task(meet));
    auto b = spawn(rt.executor(), task(meet));
    EXPECT_TRUE(*a.wait_for(HANG_GUARD));
    EXPECT_TRUE(*b.wait_for(HANG_GUARD));
}

// ---- blocking pool ----

TEST(BlockingPool, ABlockingCallDoesNotHoldUpTheWorker) {
    // One worker. The blocking call waits for a signal that only a coroutine
    // on that worker can give.
    Runtime rt{1};
    auto released = rt.block_on([]() -> asio::awaitable<Result<bool>> {
        auto [started_tx, started_rx] = oneshot<void>();
        auto release = std::make_shared<std::promise<void>>();
        // The parameters are plain references to the sender and future moved into spawn_blocking,
        // which therefore has to keep them itself until the call runs.
        auto wait_for_release = [](OneshotSender<void>& started, std::future<void>& release) {
            (void)started.send();
            // If the call held up the only worker, nobody could set the promise; the wait would
            // run out and this would give false instead of hanging.
            return release.wait_for(HANG_GUARD) == std::future_status::ready;
        };
        auto ex = co_await asio::this_coro::executor;
        // Spawned as a task of its own so that this coroutine can go on and release it. Awaiting
        // the call right here would block the release it waits for.
        auto call = spawn(ex, spawn_blocking(wait_for_release, std::move(started_tx), release->get_future()));
        (void)co_await started_rx.recv();
        release->set_value();
        co_return co_await call.join();
    }());
    ASSERT_TRUE(released);
    EXPECT_TRUE(*released);
}

TEST(BlockingPool, MoreCallsThanThreadsAllComplete) {
    // Both threads held until every call is in: the other eight queue.
    Runtime rt{2, 2};
    rt.start();
    auto running = std::make_shared<std::atomic<int>>(0);
    std::promise<void> release;
    // Shared, because each of the ten calls needs its own copy to wait on.
    auto go = release.get_future().share();
    std::vector<JoinHandle<Result<int>>> calls;
    for (int i = 1; i <= 10; ++i)
        calls.push_back(spawn(rt.executor(), spawn_blocking([i, running, go] {
                                  ++*running;
                                  go.wait();
                                  return i;
                              })));
    const bool both_held = eventually([&] { return *running == 2; });
    // Released before the assertion: a failed check would otherwise return with calls still
    // blocked on go, and the runtime's teardown would wait for them.
    release.set_value();
    ASSERT_TRUE(both_held);
    int sum = 0;
    for (auto& c : calls) sum += *c.wait_for(HANG_GUARD);
    // 1 + 2 + ... + 10 = 55, so no call was lost or run in place of another.
    EXPECT_EQ(sum, 55);
    EXPECT_EQ(*running, 10);
}

TEST(BlockingPool, FailuresAndPanicsAreResults) {
    Runtime rt{1};
    // A Result returned by the call comes back as it is, not wrapped in a second one. An
    // exception, as in the next call, becomes an error with a prefix before its text.
    auto failed = rt.block_on(spawn_blocking([]() -> Result<int> { return err("no such host"); }));
    EXPECT_EQ(failed.error().message, "no such host");
    auto panicked = rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("icon unreadable"); }));
    EXPECT_EQ(panicked.error().message, "blocking task panicked: icon unreadable");
    EXPECT_TRUE(rt.block_on(spawn_blocking([] {})));
}

TEST(BlockingPool, AnAbandonedWaitEndsAtOnceAndTheCallRunsOn) {
    Runtime rt{1};
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    // The time-out is what abandons the wait: a test of it, with its length.
    auto r = rt.block_on(timeout(20ms, spawn_blocking([wait = release->get_future(), finished]() mutable {
                                     // The closure owns its future and its share of finished, so
                                     // the call needs nothing from the coroutine that gave up on
                                     // it.
                                     wait.wait();
                                     finished->set_value();
                                     return 1;
                                 })));
    // The time-out came while the call was still blocked.
    EXPECT_EQ(r.error(), deadline_elapsed());
    release->set_value();
    // Nobody waits for the call's return value any more, so this promise is the only sign that it
    // ran to its end.
    EXPECT_EQ(finished->get_future().wait_for(HANG_GUARD), std::future_status::ready);
}

TEST(BlockingPool, ShutdownWaitsForTheRunningCall) {
    auto started = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto running_done = std::make_shared<std::atomic<bool>>(false);
    // One worker and one pool thread: while the first call is held, the second can only queue. The
    // pointer lets another thread destroy the runtime.
    auto rt = std::make_unique<Runtime>(1, 1);
    rt->start();
    auto running = [started, wait = release->get_future().share(), running_done] {
        started->set_value();
        wait.wait();
        *running_done = true;
    };
    auto queued = [] {};
    auto a = spawn(rt->executor(), spawn_blocking(running));
    auto b = spawn(rt->executor(), spawn_blocking(queued));
    // Teardown may begin only once the first call occupies the pool thread; before that it might
    // be dropped without having run.
    ASSERT_EQ(started->get_future().wait_for(HANG_GUARD), std::future_status::ready);

    // The reset blocks until the held call returns, so it needs a thread of its own while this one
    // releases the call.
    std::thread teardown([&rt] { rt.reset(); });
    // The waiting tasks go first, then the pool is shut down; only then is
    // the running call let go.
    auto a_end = a.wait_for(HANG_GUARD);
    release->set_value();
    teardown.join();
    // Read after the join: the runtime's end has to include the end of the call, even though its
    // waiting task was already cancelled.
    EXPECT_TRUE(*running_done);
    ASSERT_FALSE(a_end);
    EXPECT_EQ(a_end.error().message, TASK_CANCELLED);
    ASSERT_TRUE(b.is_finished());
    auto b_end = b.wait_for(HANG_GUARD);
    ASSERT_FALSE(b_end);
    EXPECT_EQ(b_end.error().message, TASK_CANCELLED);
}

TEST(BlockingPool, ServesAnyIoContext) {
    asio::io_context io;
    std::optional<Result<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await spawn_blocking([] { return 4; }); }, asio::detached);
    // There is no Runtime here. run() returns once the context has no work left, so the coroutine
    // waiting on the pool must count as work, or got would still be empty.
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, 4);
}

}  // namespace
}  // namespace qirv::rt
