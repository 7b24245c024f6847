#pragma once
// Waits for the first of several awaitables and cancels the others:
//
//     auto r = co_await rt::select(stop.recv(), lines.recv());
//     if (r.index() == 0) ...   // std::get<0>(r) is the stop branch's value
//
// The result is a variant with one alternative per branch, in branch order
// (`std::monostate` for a `void` branch). The losers are cancelled and
// awaited before select returns, so nothing of theirs runs afterwards. When
// several branches are ready at the same moment, the one examined first
// wins, and the examination starts at a branch chosen at random each time,
// so no branch can starve the others. `select_biased` examines them in
// order instead, for a branch that must win whenever it is ready (a stop
// signal over pending work). An exception from the winning branch
// (cancellation of select itself included) is rethrown.
//
// A losing recv on this module's channels leaves its value in the channel,
// so a receive can be raced on every pass of a loop. Other operations may
// finish while losing, and their result is then dropped.
//
// The branches run on the calling coroutine's executor; in a task (a strand)
// they take turns with it.

#include "runtime/value.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace qirv::rt {

namespace detail {

// Uniform in [0, n); thread-safe.
std::size_t random_index(std::size_t n);

// One branch, its value placed at its own index of the result variant.
template <std::size_t I, class V, class T>
asio::awaitable<std::optional<V>> branch(asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        co_return V(std::in_place_index<I>);
    } else {
        co_return V(std::in_place_index<I>, co_await std::move(a));
    }
}

// Launches the branches starting with branch `first` and going round; among
// branches that are ready together, the one launched first completes first.
template <class V, std::size_t... I, class... T>
asio::awaitable<V> race(std::size_t first, std::index_sequence<I...>, asio::awaitable<T>... branches) {
    constexpr std::size_t n = sizeof...(I);
    auto ex = co_await asio::this_coro::executor;
    constexpr auto deferred = asio::experimental::deferred;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<std::optional<V>>>(), deferred));
    // Every branch has the same operation type, so the launch order is a
    // matter of which slot each goes into.
    std::array<std::optional<Op>, n> slots;
    (slots[(I + n - first) % n].emplace(asio::co_spawn(ex, branch<I, V>(std::move(branches)), deferred)), ...);

    auto results = co_await asio::experimental::make_parallel_group(std::move(*slots[I])...)
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    // results: (completion order, then exception and value of each slot).
    const std::size_t winner = std::get<0>(results)[0];
    std::exception_ptr error;
    std::optional<V> value;
    ((winner == I ? (error = std::get<1 + 2 * I>(results), value = std::move(std::get<2 + 2 * I>(results)), 0) : 0),
     ...);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
}

}  // namespace detail

template <class... T>
    requires(sizeof...(T) >= 2)
asio::awaitable<std::variant<detail::Value<T>...>> select(asio::awaitable<T>... branches) {
    using V = std::variant<detail::Value<T>...>;
    return detail::race<V>(detail::random_index(sizeof...(T)), std::index_sequence_for<T...>{},
                           std::move(branches)...);
}

template <class... T>
    requires(sizeof...(T) >= 2)
asio::awaitable<std::variant<detail::Value<T>...>> select_biased(asio::awaitable<T>... branches) {
    using V = std::variant<detail::Value<T>...>;
    return detail::race<V>(0, std::index_sequence_for<T...>{}, std::move(branches)...);
}

}  // namespace qirv::rt
