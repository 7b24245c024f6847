#pragma once
// Sleeps and time limits on the monotonic clock.
//
// `timeout` and `timeout_at` run an operation against a deadline. When the
// deadline comes first the operation is cancelled (and awaited, so it has
// ended when the time-out is reported) and the result is the error
// "deadline has elapsed". When both are ready together the operation wins.
// A `Result` from the operation is passed through as it is.
//
// Like any await, a sleep whose coroutine is cancelled throws
// operation_aborted.

#include "runtime/failure.h"
#include "runtime/select.h"
#include "runtime/value.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace qirv::rt {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view DEADLINE_ELAPSED = "deadline has elapsed";
inline Error deadline_elapsed() { return err(Failure::DeadlineElapsed, std::string(DEADLINE_ELAPSED)); }

// Now plus `d`: now for a negative `d`, the clock's end for one too large
// to add.
Clock::time_point deadline_after(Clock::duration d);

asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point deadline);

template <class T>
asio::awaitable<detail::Flat<T>> timeout_at(Clock::time_point deadline, asio::awaitable<T> op) {
    using V = std::variant<detail::Value<T>, std::monostate>;
    auto r = co_await detail::race<V>(0, std::index_sequence<0, 1>{}, std::move(op), sleep_until(deadline));
    if (r.index() == 1) co_return deadline_elapsed();
    co_return detail::flatten<T>(std::get<0>(std::move(r)));
}

// The deadline counts from this call.
template <class T>
asio::awaitable<detail::Flat<T>> timeout(Clock::duration d, asio::awaitable<T> op) {
    return timeout_at(deadline_after(d), std::move(op));
}

}  // namespace qirv::rt
