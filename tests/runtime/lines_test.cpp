#include "runtime/lines.h"

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace qirv::rt {
namespace {

using namespace std::chrono_literals;

// Where each step of a coroutine found itself: whether every step had
// `lines` in scope.
asio::awaitable<bool> every_step_has(const log::RequestLines* lines) {
    bool all = log::current_request() == lines;
    for (int i = 0; i < 20; ++i) {
        co_await sleep(0ms);
        all = all && log::current_request() == lines;
    }
    co_return all;
}

asio::awaitable<bool> a_request(std::shared_ptr<log::RequestLines> lines) {
    auto ex = co_await asio::this_coro::executor;
    // A task the request spawns is the request's; one spawned without its
    // lines is nobody's.
    auto child = spawn(ex, every_step_has(lines.get()));
    auto nobodys = spawn(without_lines(ex), every_step_has(nullptr));
    const bool own = co_await every_step_has(lines.get());
    auto child_ok = co_await child.join();
    auto nobodys_ok = co_await nobodys.join();
    co_return own && child_ok && *child_ok && nobodys_ok && *nobodys_ok;
}

// Two requests and a coroutine of nobody's, interleaved on four threads:
// each step runs with its own request in scope, never another's.
TEST(Lines, EveryStepOfARequestsCoroutinesRunsWithItsLinesAndNoOthers) {
    Runtime rt{4};
    rt.start();
    log::AccountLines accounts("qirvvpnd", 5);
    auto first = accounts.request(1, "account 1");
    auto second = accounts.request(2, "account 2");
    auto both = [&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto a = asio::co_spawn(with_lines(ex, first), a_request(first), asio::use_awaitable);
        auto b = spawn(with_lines(ex, second), a_request(second));
        auto c = spawn(ex, every_step_has(nullptr));
        const bool a_ok = co_await std::move(a);
        auto b_ok = co_await b.join();
        auto c_ok = co_await c.join();
        co_return a_ok && b_ok && *b_ok && c_ok && *c_ok && log::current_request() == nullptr;
    };
    EXPECT_TRUE(rt.block_on(both()));
}

}  // namespace
}  // namespace qirv::rt
