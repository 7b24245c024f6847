#pragma once
// The blocking pool: threads apart from the runtime's workers for calls that
// block (icon extraction), so that a worker is never held up.
//
//     auto icon = co_await rt::spawn_blocking(icon_png, path, size);
//
// Pass the arguments rather than a lambda that captures them: GCC 12
// miscompiles a capturing lambda created in the same statement as a
// co_await (its captures are destroyed twice). Where a lambda is needed,
// name it in a statement of its own first.
//
// Each execution context (the runtime's io_context) has one pool, created on
// first use with DEFAULT_BLOCKING_THREADS threads unless the runtime made it
// with another size. Jobs beyond the thread count wait their turn.
//
// The result is the function's value (a Result it returns is passed through),
// "blocking task panicked: {what}" when it threw, or "blocking pool shut
// down" when the pool ended before running it. Cancelling the awaiting
// coroutine stops the wait at once; the function itself cannot be
// interrupted, runs to its end and its value is dropped. When the context
// shuts down, running functions are waited for and queued ones dropped.

#include "runtime/channel.h"
#include "runtime/value.h"

#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qirv::rt {

inline constexpr std::size_t DEFAULT_BLOCKING_THREADS = 8;

class BlockingPool : public asio::execution_context::service {
public:
    using key_type = BlockingPool;
    static inline asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& ctx, std::size_t threads = DEFAULT_BLOCKING_THREADS);

    // Queues `job`; false once the pool has shut down (the job is dropped).
    template <class Job>
    bool post(Job job) {
        std::lock_guard lock(mu_);
        if (!pool_) return false;
        asio::post(*pool_, std::move(job));
        return true;
    }

private:
    // Ends the pool with its context's shutdown, not later at its
    // destruction, so that dropped jobs release their waiters while the
    // rest of the context still stands.
    void shutdown() override;

    std::mutex mu_;
    std::unique_ptr<asio::thread_pool> pool_;
};

namespace detail {

template <class R, class F, class Args>
Flat<R> run_blocking(F& fn, Args& args) {
    try {
        if constexpr (std::is_void_v<R>) {
            std::apply(fn, args);
            return ok();
        } else {
            return Flat<R>(std::apply(fn, args));
        }
    } catch (...) {
        auto what = describe(std::current_exception());
        return err(what.empty() ? std::string("blocking task panicked") : "blocking task panicked: " + what);
    }
}

}  // namespace detail

// Runs fn(args...) on the pool. `args` are kept by value until the call.
template <class F, class... A>
asio::awaitable<detail::Flat<std::invoke_result_t<F&, A&...>>> spawn_blocking(F fn, A... args) {
    using R = std::invoke_result_t<F&, A&...>;
    auto ex = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
    auto ch = oneshot<detail::Flat<R>>();
    auto job = [fn = std::move(fn), args = std::make_tuple(std::move(args)...), tx = std::move(ch.first)]() mutable {
        // A receiver that gave up waiting makes this send fail; the value is dropped.
        (void)tx.send(detail::run_blocking<R>(fn, args));
    };
    if (!pool.post(std::move(job))) co_return err("blocking pool shut down");
    auto r = co_await ch.second.recv();
    if (!r) co_return err("blocking pool shut down");
    co_return std::move(r).value();
}

}  // namespace qirv::rt
