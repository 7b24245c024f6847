#include "runtime/runtime.h"

#include "runtime/blocking.h"
#include "runtime/detached.h"
#include "runtime/task.h"
#include "runtime/time.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
    Runtime rt{2};
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<std::string> { co_return "ready"; }()), "ready");
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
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
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> {
                  co_await sleep(1ms);
                  co_return 3;
              }()),
              3);
}

TEST(Runtime, AThrowingHandlerDoesNotTakeAWorkerAway) {
    Runtime rt{1};
    rt.start();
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
        auto deadline = Clock::now() + 5s;
        while (!meet->try_wait())
            if (Clock::now() > deadline) co_return false;
        co_return true;
    };
    auto a = spawn(rt.executor(), task(meet));
    auto b = spawn(rt.executor(), task(meet));
    EXPECT_TRUE(*a.wait_for(10s));
    EXPECT_TRUE(*b.wait_for(10s));
}

// ---- blocking pool ----

TEST(BlockingPool, ABlockingCallDoesNotHoldUpTheWorker) {
    // One worker. The blocking call waits for a signal that only a coroutine
    // on that worker can give.
    Runtime rt{1};
    auto released = rt.block_on([]() -> asio::awaitable<Result<bool>> {
        auto [started_tx, started_rx] = oneshot<void>();
        auto release = std::make_shared<std::promise<void>>();
        auto wait_for_release = [](OneshotSender<void>& started, std::future<void>& release) {
            (void)started.send();
            return release.wait_for(5s) == std::future_status::ready;
        };
        auto ex = co_await asio::this_coro::executor;
        auto call = spawn(ex, spawn_blocking(wait_for_release, std::move(started_tx), release->get_future()));
        (void)co_await started_rx.recv();
        release->set_value();
        co_return co_await call.join();
    }());
    ASSERT_TRUE(released);
    EXPECT_TRUE(*released);
}

TEST(BlockingPool, MoreCallsThanThreadsAllComplete) {
    Runtime rt{2, 2};
    auto sum = rt.block_on([]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<JoinHandle<Result<int>>> calls;
        for (int i = 1; i <= 10; ++i)
            calls.push_back(spawn(ex, spawn_blocking([i] {
                                      std::this_thread::sleep_for(1ms);
                                      return i;
                                  })));
        int sum = 0;
        for (auto& c : calls) sum += *co_await c.join();
        co_return sum;
    }());
    EXPECT_EQ(sum, 55);
}

TEST(BlockingPool, FailuresAndPanicsAreResults) {
    Runtime rt{1};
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
    auto r = rt.block_on(timeout(20ms, spawn_blocking([wait = release->get_future(), finished]() mutable {
                                     wait.wait();
                                     finished->set_value();
                                     return 1;
                                 })));
    // The time-out came while the call was still blocked.
    EXPECT_EQ(r.error().message, DEADLINE_ELAPSED);
    release->set_value();
    EXPECT_EQ(finished->get_future().wait_for(5s), std::future_status::ready);
}

TEST(BlockingPool, ShutdownWaitsForTheRunningCall) {
    auto started = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto running_done = std::make_shared<std::atomic<bool>>(false);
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
    ASSERT_EQ(started->get_future().wait_for(5s), std::future_status::ready);

    std::thread teardown([&rt] { rt.reset(); });
    // The waiting tasks go first, then the pool is shut down; only then is
    // the running call let go.
    auto a_end = a.wait_for(5s);
    release->set_value();
    teardown.join();
    EXPECT_TRUE(*running_done);
    ASSERT_FALSE(a_end);
    EXPECT_EQ(a_end.error().message, TASK_CANCELLED);
    auto b_end = b.wait_for(0ms);
    ASSERT_FALSE(b_end);
    EXPECT_EQ(b_end.error().message, TASK_CANCELLED);
}

TEST(BlockingPool, ServesAnyIoContext) {
    asio::io_context io;
    std::optional<Result<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await spawn_blocking([] { return 4; }); }, asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, 4);
}

// ---- detached calls ----

// Waits until `done()`, five seconds at most.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2500 && !done(); ++i) std::this_thread::sleep_for(2ms);
    return done();
}

// Blocks until the returned promise is set.
std::function<int()> blocked(std::shared_future<void> release) {
    return [release] {
        release.wait();
        return 7;
    };
}

TEST(DetachedCalls, ValuesFailuresAndPanicsComeBack) {
    Runtime rt{1};
    DetachedLimit limit(4);
    auto r = rt.block_on([](const DetachedLimit& limit) -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto value = start_detached(ex, limit, [](int a, std::string b) { return b + std::to_string(a); }, 4, "x");
        auto failed = start_detached(ex, limit, []() -> Result<int> { return err("no such host"); });
        auto panicked = start_detached(ex, limit, []() -> int { throw std::runtime_error("resolver broke"); });
        auto nothing = start_detached(ex, limit, [] {});
        auto v = co_await value.result();
        auto f = co_await failed.result();
        auto p = co_await panicked.result();
        auto n = co_await nothing.result();
        co_return std::vector<std::string>{*v, f.error().message, p.error().message, n ? "ok" : "failed"};
    }(limit));
    EXPECT_EQ(r, (std::vector<std::string>{"x4", "no such host", "blocking task panicked: resolver broke", "ok"}));
    EXPECT_TRUE(eventually([&] { return limit.in_flight() == 0; }));
}

TEST(DetachedCalls, BeyondTheLimitACallFailsAtOnceUntilOneReturns) {
    Runtime rt{1};
    DetachedLimit limit(2);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto r = rt.block_on([](const DetachedLimit& limit, std::shared_future<void> released) -> asio::awaitable<Result<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto a = start_detached(ex, limit, blocked(released));
        auto b = start_detached(ex, limit, blocked(released));
        auto c = start_detached(ex, limit, blocked(released));
        EXPECT_FALSE(a.refused());
        EXPECT_FALSE(b.refused());
        // The waiter gives up; the call runs on and still counts.
        auto late = co_await timeout(20ms, a.result());
        EXPECT_EQ(late.error().message, DEADLINE_ELAPSED);
        co_return co_await c.result();
    }(limit, released));
    EXPECT_EQ(r.error().message, DETACHED_LIMIT_REACHED);
    EXPECT_EQ(limit.in_flight(), 2u);

    release.set_value();
    ASSERT_TRUE(eventually([&] { return limit.in_flight() == 0; }));
    auto again = rt.block_on([](const DetachedLimit& limit, std::shared_future<void> released) -> asio::awaitable<Result<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto call = start_detached(ex, limit, blocked(released));
        co_return co_await call.result();
    }(limit, released));
    EXPECT_EQ(*again, 7);
}

TEST(DetachedCalls, EachOwnerHasItsShareAndTheTotalHolds) {
    Runtime rt{1};
    DetachedLimit limit(5, 2);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Which calls started (owner, "started" or why not), in the order asked.
    auto r = rt.block_on([](const DetachedLimit& limit,
                            std::shared_future<void> released) -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> out;
        std::vector<Detached<int>> calls;
        for (std::uint64_t owner : {1, 1, 1, 2, 2, 3, 4, 1}) {
            calls.push_back(start_detached_as(ex, limit, owner, blocked(released)));
            const auto& refused = calls.back().refused();
            out.push_back(std::to_string(owner) + " " + (refused ? refused->message : std::string("started")));
        }
        co_return out;
    }(limit, released));
    const std::string per_owner(DETACHED_OWNER_LIMIT_REACHED), total(DETACHED_LIMIT_REACHED);
    // One owner at its share refuses nobody else; the fifth call fills the
    // total, which then refuses everyone.
    EXPECT_EQ(r, (std::vector<std::string>{"1 started", "1 started", "1 " + per_owner, "2 started", "2 started",
                                           "3 started", "4 " + total, "1 " + total}));
    EXPECT_EQ(limit.in_flight(), 5u);
    EXPECT_EQ(limit.in_flight(1), 2u);
    EXPECT_EQ(limit.in_flight(3), 1u);
    EXPECT_EQ(limit.in_flight(4), 0u);

    // Places come back as the calls return, each to its owner.
    release.set_value();
    ASSERT_TRUE(eventually([&] { return limit.in_flight() == 0; }));
    EXPECT_EQ(limit.in_flight(1), 0u);
    auto again = rt.block_on([](const DetachedLimit& limit) -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto a = start_detached_as(ex, limit, 1, [] { return 1; });
        auto b = start_detached_as(ex, limit, 1, [] { return 2; });
        auto c = start_detached_as(ex, limit, 4, [] { return 3; });
        std::vector<int> out;
        for (auto* call : {&a, &b, &c}) {
            auto v = co_await call->result();
            out.push_back(v ? *v : -1);
        }
        co_return out;
    }(limit));
    EXPECT_EQ(again, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(eventually([&] { return limit.in_flight() == 0; }));
}

TEST(DetachedCalls, TheRuntimesEndDoesNotWaitForThemAndALateValueReachesNothing) {
    DetachedLimit limit(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto rt = std::make_unique<Runtime>(1, 1);
    rt->start();
    auto wait = [](const DetachedLimit& limit, std::shared_future<void> released) -> asio::awaitable<Result<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto call = start_detached(ex, limit, blocked(released));
        co_return co_await call.result();
    };
    auto waiting = spawn(rt->executor(), wait(limit, released));
    ASSERT_TRUE(eventually([&] { return limit.in_flight() == 1; }));

    auto gone = std::make_shared<std::promise<void>>();
    std::thread teardown([&rt, gone] {
        rt.reset();
        gone->set_value();
    });
    const bool quick = gone->get_future().wait_for(10s) == std::future_status::ready;
    release.set_value();
    teardown.join();
    EXPECT_TRUE(quick) << "the runtime's end waited for a detached call";
    auto ended = waiting.wait_for(0ms);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, TASK_CANCELLED);
    // The call ends after its runtime and delivers nothing.
    EXPECT_TRUE(eventually([&] { return limit.in_flight() == 0; }));
}

}  // namespace
}  // namespace qirv::rt
