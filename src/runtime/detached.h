#pragma once
// Detached calls: blocking calls that hold nothing anyone else needs (a name
// lookup), each on a thread of its own that nobody joins. Unlike the
// blocking pool, a call that never returns holds no thread another call
// waits for, and neither the runtime's shutdown nor the process's end waits
// for it.
//
//     static rt::DetachedLimit lookups(64);
//     auto call = rt::start_detached(ex, lookups, resolve, host);   // runs from here on
//     auto addrs = co_await rt::timeout(5s, call.result());
//
// A limit counts the calls it admitted until each has returned; beyond its
// count a call fails at once with DETACHED_LIMIT_REACHED, as it does with
// "could not start a thread: {what}". The limit may go before its calls.
//
// The result is the function's value (a Result it returns is passed
// through), "blocking task panicked: {what}" when it threw, or
// DETACHED_DROPPED when the execution context shut down first. The waiter
// may give up at any time (a time-out, its cancellation, dropping the call):
// the function runs to its end and its value is dropped. A value that comes
// after the context's shutdown is dropped without touching the context.
//
// The function and its arguments are kept by value on the call's thread and
// may outlive the caller: they must not refer to anything the caller owns.

#include "runtime/blocking.h"
#include "runtime/channel.h"
#include "runtime/value.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qirv::rt {

inline constexpr std::string_view DETACHED_LIMIT_REACHED = "too many detached calls under way";
inline constexpr std::string_view DETACHED_DROPPED = "detached call dropped: its runtime shut down";

namespace detail {

struct DetachedCount {
    explicit DetachedCount(std::size_t m) : max(m) {}
    const std::size_t max;
    std::atomic<std::size_t> in_flight{0};

    bool take() {
        auto n = in_flight.load();
        do {
            if (n >= max) return false;
        } while (!in_flight.compare_exchange_weak(n, n + 1));
        return true;
    }
    void give_back() { in_flight.fetch_sub(1); }
};

}  // namespace detail

class DetachedLimit {
public:
    explicit DetachedLimit(std::size_t max) : count_(std::make_shared<detail::DetachedCount>(max)) {}

    std::size_t max() const { return count_->max; }
    // Calls admitted whose function has not yet returned.
    std::size_t in_flight() const { return count_->in_flight.load(); }

    // For start_detached: its calls keep the count alive.
    const std::shared_ptr<detail::DetachedCount>& count() const { return count_; }

private:
    std::shared_ptr<detail::DetachedCount> count_;
};

namespace detail {

struct DetachedDelivery {
    virtual ~DetachedDelivery() = default;
};

template <class T>
struct DetachedDeliveryOf final : DetachedDelivery {
    explicit DetachedDeliveryOf(OneshotSender<T> s) : tx(std::move(s)) {}
    OneshotSender<T> tx;
};

// The senders of one execution context's detached calls. Its shutdown drops
// them (their waiters see DETACHED_DROPPED while the context still stands)
// and closes the door on values that come later.
class DetachedCalls : public asio::execution_context::service {
public:
    using key_type = DetachedCalls;
    static inline asio::execution_context::id id;

    struct Shared {
        std::mutex mu;
        bool open = true;
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::unique_ptr<DetachedDelivery>> waiting;
    };

    explicit DetachedCalls(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), shared_(std::make_shared<Shared>()) {}

    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    void shutdown() override;

    std::shared_ptr<Shared> shared_;
};

}  // namespace detail

// A call started by start_detached.
template <class T>
class Detached {
public:
    explicit Detached(OneshotReceiver<detail::Flat<T>> rx) : rx_(std::move(rx)) {}
    explicit Detached(Error refused) : rx_(oneshot<detail::Flat<T>>().second), refused_(std::move(refused)) {}

    // Why the call did not start, when it did not.
    const std::optional<Error>& refused() const { return refused_; }

    // The call's value (see the top of this file); once. The call must
    // outlive the await.
    asio::awaitable<detail::Flat<T>> result() {
        if (refused_) co_return *refused_;
        auto r = co_await rx_.recv();
        if (!r) co_return err(std::string(DETACHED_DROPPED));
        co_return std::move(r).value();
    }

private:
    OneshotReceiver<detail::Flat<T>> rx_;
    std::optional<Error> refused_;
};

// Starts fn(args...) on a thread of its own when `limit` admits it.
template <class F, class... A>
Detached<std::invoke_result_t<F&, A&...>> start_detached(const asio::any_io_executor& ex, const DetachedLimit& limit,
                                                         F fn, A... args) {
    using R = std::invoke_result_t<F&, A&...>;
    using Call = Detached<R>;
    auto counted = limit.count();
    if (!counted->take()) return Call(err(std::string(DETACHED_LIMIT_REACHED)));
    auto shared = asio::use_service<detail::DetachedCalls>(asio::query(ex, asio::execution::context)).shared();
    auto [tx, rx] = oneshot<detail::Flat<R>>();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(shared->mu);
        if (!shared->open) {
            counted->give_back();
            return Call(err(std::string(DETACHED_DROPPED)));
        }
        id = shared->next++;
        shared->waiting.emplace(id, std::make_unique<detail::DetachedDeliveryOf<detail::Flat<R>>>(std::move(tx)));
    }
    auto body = [shared, id, counted, fn = std::move(fn), args = std::make_tuple(std::move(args)...)]() mutable {
        auto value = detail::run_blocking<R>(fn, args);
        {
            // Under the lock the context cannot finish its shutdown: the
            // waiter's wake-up never reaches a context that is gone.
            std::lock_guard lock(shared->mu);
            auto it = shared->waiting.find(id);
            if (it != shared->waiting.end()) {
                (void)static_cast<detail::DetachedDeliveryOf<detail::Flat<R>>&>(*it->second).tx.send(std::move(value));
                shared->waiting.erase(it);
            }
        }
        counted->give_back();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(shared->mu);
            shared->waiting.erase(id);
        }
        counted->give_back();
        return Call(err(std::string("could not start a thread: ") + e.what()));
    }
    return Call(std::move(rx));
}

}  // namespace qirv::rt
