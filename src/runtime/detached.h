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
// "could not start a thread: {what}". A call may name its owner (any number
// the caller chooses; start_detached's calls are owner 0): beyond the
// limit's share for one owner, DETACHED_OWNER_LIMIT_REACHED. One owner whose
// calls never return thus holds its share and no more. The limit may go
// before its calls.
//
//     static rt::DetachedLimit lookups(64, 32);                 // 32 for one owner
//     auto call = rt::start_detached_as(ex, lookups, uid, resolve, host);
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
inline constexpr std::string_view DETACHED_OWNER_LIMIT_REACHED = "too many detached calls under way for one owner";
inline constexpr std::string_view DETACHED_DROPPED = "detached call dropped: its runtime shut down";

namespace detail {

struct DetachedCount {
    DetachedCount(std::size_t m, std::size_t per) : max(m), per_owner(per) {}
    const std::size_t max;
    const std::size_t per_owner;

    // Nothing when admitted, otherwise the cap that refused.
    std::optional<std::string_view> take(std::uint64_t owner) {
        std::lock_guard lock(mu);
        if (in_flight >= max) return DETACHED_LIMIT_REACHED;
        auto& mine = owners[owner];
        if (mine >= per_owner) {
            if (mine == 0) owners.erase(owner);
            return DETACHED_OWNER_LIMIT_REACHED;
        }
        ++mine;
        ++in_flight;
        return std::nullopt;
    }
    void give_back(std::uint64_t owner) {
        std::lock_guard lock(mu);
        --in_flight;
        auto it = owners.find(owner);
        if (it != owners.end() && --it->second == 0) owners.erase(it);
    }
    std::size_t count() const {
        std::lock_guard lock(mu);
        return in_flight;
    }
    std::size_t count(std::uint64_t owner) const {
        std::lock_guard lock(mu);
        auto it = owners.find(owner);
        return it == owners.end() ? 0 : it->second;
    }

private:
    mutable std::mutex mu;
    std::size_t in_flight = 0;
    // Owners with calls under way only: the map stays as small as the count.
    std::map<std::uint64_t, std::size_t> owners;
};

}  // namespace detail

class DetachedLimit {
public:
    // At most `max` calls under way, at most `per_owner` of them one owner's.
    explicit DetachedLimit(std::size_t max, std::size_t per_owner = SIZE_MAX)
        : count_(std::make_shared<detail::DetachedCount>(max, per_owner)) {}

    std::size_t max() const { return count_->max; }
    std::size_t per_owner() const { return count_->per_owner; }
    // Calls admitted whose function has not yet returned: in all, of one owner.
    std::size_t in_flight() const { return count_->count(); }
    std::size_t in_flight(std::uint64_t owner) const { return count_->count(owner); }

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

// Starts fn(args...) on a thread of its own when `limit` admits it as a
// call of `owner`.
template <class F, class... A>
Detached<std::invoke_result_t<F&, A&...>> start_detached_as(const asio::any_io_executor& ex, const DetachedLimit& limit,
                                                            std::uint64_t owner, F fn, A... args) {
    using R = std::invoke_result_t<F&, A&...>;
    using Call = Detached<R>;
    auto counted = limit.count();
    if (auto refused = counted->take(owner)) return Call(err(std::string(*refused)));
    auto shared = asio::use_service<detail::DetachedCalls>(asio::query(ex, asio::execution::context)).shared();
    auto [tx, rx] = oneshot<detail::Flat<R>>();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(shared->mu);
        if (!shared->open) {
            counted->give_back(owner);
            return Call(err(std::string(DETACHED_DROPPED)));
        }
        id = shared->next++;
        shared->waiting.emplace(id, std::make_unique<detail::DetachedDeliveryOf<detail::Flat<R>>>(std::move(tx)));
    }
    auto body = [shared, id, counted, owner, fn = std::move(fn), args = std::make_tuple(std::move(args)...)]() mutable {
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
        counted->give_back(owner);
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(shared->mu);
            shared->waiting.erase(id);
        }
        counted->give_back(owner);
        return Call(err(std::string("could not start a thread: ") + e.what()));
    }
    return Call(std::move(rx));
}

// start_detached_as for owner 0.
template <class F, class... A>
Detached<std::invoke_result_t<F&, A&...>> start_detached(const asio::any_io_executor& ex, const DetachedLimit& limit,
                                                         F fn, A... args) {
    return start_detached_as(ex, limit, 0, std::move(fn), std::move(args)...);
}

}  // namespace qirv::rt
