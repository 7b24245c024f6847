/*
 * Turns durations into deadlines on the monotonic clock and suspends coroutines on a timer until
 * they pass.
 */
#include "runtime/time.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qirv::rt {

Clock::time_point deadline_after(Clock::duration d) {
    const auto now = Clock::now();
    if (d <= Clock::duration::zero()) return now;
    // Checked by subtraction, because now + d itself would overflow; the sum below then fits.
    if (d > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + d;
}

asio::awaitable<void> sleep(Clock::duration d) { co_await sleep_until(deadline_after(d)); }

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qirv::rt
