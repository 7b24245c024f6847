#pragma once
// Running API coroutines in tests, and a fake HTTP client that answers from a
// handler and records what it was asked.

#include "http/client.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qirv::api::test {

// Runs the awaitable on a fresh io_context until everything it started is done.
template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

// Waits `d` on the awaiting coroutine's executor; false when cancelled first.
inline asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
}

inline http::Response text_response(std::string body, int status = 200, std::string url = "") {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.final_url = std::move(url);
    return r;
}

class FakeClient final : public http::Client {
public:
    using Handler = std::function<asio::awaitable<Result<http::Response>>(const http::Request&)>;
    explicit FakeClient(Handler handler) : handler_(std::move(handler)) {}

    asio::awaitable<Result<http::Response>> send(http::Request request) override {
        requests.push_back(request);
        co_return co_await handler_(request);
    }

    std::vector<http::Request> requests;

private:
    Handler handler_;
};

}  // namespace qirv::api::test
