#pragma once
// Running client coroutines to completion in the http tests.

#include "http/client.h"

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <optional>

// A failed Result stops the test and shows its error text.
#define ASSERT_OK(r) ASSERT_TRUE(r) << (r).error().message

namespace qirv::http::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// co_spawn wants a default-constructible result (it makes one when the
// coroutine throws), which Result is not: spawn a void coroutine that hands
// the value on instead.
template <class T, class F>
asio::awaitable<void> then(asio::awaitable<T> a, F f) {
    f(co_await std::move(a));
}

inline void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Runs `a` on a fresh io_context on this thread and answers its value.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, then(std::move(a), [&](T v) { out.emplace(std::move(v)); }), rethrow);
    io.run();
    return std::move(*out);
}

inline Result<Response> send(const std::shared_ptr<Client>& client, Request request) {
    return run(client->send(std::move(request)));
}

inline Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

template <class F>
auto timed(F f) {
    auto start = Clock::now();
    auto result = f();
    return std::pair{std::move(result), Clock::now() - start};
}

}  // namespace qirv::http::testing
