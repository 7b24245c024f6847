#pragma once
// Runs several awaitables at once and waits for every one of them:
//
//     std::vector<asio::awaitable<Answer>> lookups = ...;
//     std::vector<Answer> answers = co_await rt::all(std::move(lookups));  // in the order given
//
// Cancelling the awaiting coroutine cancels every branch still running and
// waits for its end, so nothing of theirs runs afterwards; an exception from
// a branch (its cancellation included) is rethrown once all have ended. The
// branches run on the calling coroutine's executor; in a task (a strand)
// they take turns with it.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace qirv::rt {

namespace detail {

// Branches [from, to) into their slots of `out`: halves run side by side, so
// that a parallel group of two serves any number.
template <class T>
asio::awaitable<void> all_into(std::vector<asio::awaitable<T>>& branches, std::vector<std::optional<T>>& out,
                               std::size_t from, std::size_t to) {
    if (to - from == 1) {
        auto value = co_await std::move(branches[from]);
        out[from].emplace(std::move(value));
        co_return;
    }
    const std::size_t middle = from + (to - from) / 2;
    auto ex = co_await asio::this_coro::executor;
    constexpr auto deferred = asio::experimental::deferred;
    auto first = asio::co_spawn(ex, all_into(branches, out, from, middle), deferred);
    auto second = asio::co_spawn(ex, all_into(branches, out, middle, to), deferred);
    auto ended = co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // ended: (completion order, then each half's exception).
    if (std::get<1>(ended)) std::rethrow_exception(std::get<1>(ended));
    if (std::get<2>(ended)) std::rethrow_exception(std::get<2>(ended));
}

}  // namespace detail

template <class T>
asio::awaitable<std::vector<T>> all(std::vector<asio::awaitable<T>> branches) {
    std::vector<std::optional<T>> held(branches.size());
    if (!branches.empty()) co_await detail::all_into(branches, held, 0, branches.size());
    std::vector<T> out;
    out.reserve(held.size());
    for (auto& value : held) out.push_back(std::move(*value));
    co_return out;
}

}  // namespace qirv::rt
