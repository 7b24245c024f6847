#pragma once
// Coroutines parked until a condition guarded by their owner's mutex holds.
// Channels and join handles are built on it: a waker changes the state under
// the lock and picks the coroutines to wake into a `Wakeups`, which resumes
// them once the lock is released, each on its own executor. A parked
// coroutine that is cancelled resumes at once with operation_aborted; its
// entry leaves the queue at the next park or wake.
//
// After a wake the condition may no longer hold (another waiter got there
// first), so callers re-check under the lock and park again.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace qirv::rt::detail {

// A parked coroutine. Whoever claims it first decides its fate: complete
// (resume it on its executor) or abandon (destroy it unresumed).
class Parked {
public:
    virtual ~Parked() = default;
    bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    bool claimed() const { return claimed_.load(std::memory_order_acquire); }
    // After claim: resume the coroutine with `ec`, never inside the caller.
    virtual void complete(std::error_code ec) = 0;
    // Claims and destroys the coroutine.
    virtual void abandon() = 0;

private:
    std::atomic<bool> claimed_{false};
};

// Claimed coroutines, resumed when this goes out of scope. Declared before
// the owner's lock guard, so that resuming happens after unlocking: a resume
// can destroy a coroutine in place (its context shutting down), and that
// coroutine may hold a channel end that takes the same lock.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
        for (auto& p : claimed_) p->complete({});
    }
    void add(std::shared_ptr<Parked> p) { claimed_.push_back(std::move(p)); }

private:
    std::vector<std::shared_ptr<Parked>> claimed_;
};

// The coroutines parked by one execution context. Its shutdown destroys
// them, as it destroys its own pending operations, so that none is left to
// be resumed onto a context that no longer exists.
class ParkedSet : public asio::execution_context::service {
public:
    using key_type = ParkedSet;
    static inline asio::execution_context::id id;

    explicit ParkedSet(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // A coroutine parked while the context shuts down is not tracked: it
    // cannot be destroyed here, inside its own await.
    void add(const std::shared_ptr<Parked>& p) {
        std::lock_guard lock(mu_);
        if (shut_down_) return;
        if (parked_.size() >= prune_at_) {
            std::erase_if(parked_, [](const auto& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, 2 * parked_.size());
        }
        parked_.push_back(p);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Parked>> parked;
        {
            std::lock_guard lock(mu_);
            shut_down_ = true;
            parked.swap(parked_);
        }
        for (auto& w : parked)
            if (auto p = w.lock()) p->abandon();
    }

    std::mutex mu_;
    std::vector<std::weak_ptr<Parked>> parked_;
    std::size_t prune_at_ = 64;
    bool shut_down_ = false;
};

class WaitQueue {
public:
    // Suspends until `ready()`, evaluated with `mu` held, is true. Throws
    // operation_aborted when the awaiting coroutine is cancelled.
    template <class Ready>
    asio::awaitable<void> park(std::mutex& mu, Ready ready) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
            [this, &mu, &ready](auto handler) { start(mu, ready, std::move(handler)); }, asio::use_awaitable);
    }

    // With the owner's mutex held.
    void wake_all(Wakeups& w) {
        for (auto& p : parked_)
            if (p->claim()) w.add(std::move(p));
        parked_.clear();
    }

    // Wakes the longest-waiting coroutine that has not been cancelled. Only
    // for waiters that, once woken, either use what woke them or end in a
    // way that wakes the others. With the owner's mutex held.
    void wake_one(Wakeups& w) {
        while (!parked_.empty()) {
            auto p = std::move(parked_.front());
            parked_.erase(parked_.begin());
            if (p->claim()) {
                w.add(std::move(p));
                return;
            }
        }
    }

private:
    template <class Handler>
    class ParkedOp final : public Parked, public std::enable_shared_from_this<ParkedOp<Handler>> {
    public:
        explicit ParkedOp(Handler h)
            : handler_(std::move(h)),
              work_(asio::prefer(asio::get_associated_executor(handler_),
                                 asio::execution::outstanding_work.tracked)) {}

        void complete(std::error_code ec) override {
            asio::post(work_, [self = this->shared_from_this(), ec]() mutable {
                auto slot = asio::get_associated_cancellation_slot(self->handler_);
                if (slot.is_connected()) slot.clear();
                auto handler = std::move(self->handler_);
                self->work_ = asio::any_io_executor();
                std::move(handler)(ec);
            });
        }

        void abandon() override {
            if (!claim()) return;
            auto handler = std::move(handler_);
            work_ = asio::any_io_executor();
        }

        asio::execution_context& context() { return asio::query(work_, asio::execution::context); }

    private:
        Handler handler_;
        asio::any_io_executor work_;
    };

    // Held in the coroutine's cancellation slot; weak so that a parked
    // coroutine and its slot do not keep each other alive.
    struct OnCancel {
        std::weak_ptr<Parked> parked;
        void operator()(asio::cancellation_type_t type) {
            if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
            if (auto p = parked.lock(); p && p->claim()) p->complete(asio::error::operation_aborted);
        }
    };

    template <class Ready, class Handler>
    void start(std::mutex& mu, Ready& ready, Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<ParkedOp<Handler>>(std::move(handler));
        asio::use_service<ParkedSet>(op->context()).add(op);
        Wakeups now;
        std::lock_guard lock(mu);
        std::erase_if(parked_, [](const auto& p) { return p->claimed(); });
        if (ready()) {
            op->claim();
            now.add(std::move(op));
            return;
        }
        if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{op});
        parked_.push_back(std::move(op));
    }

    std::vector<std::shared_ptr<Parked>> parked_;
};

// Throws operation_aborted when the calling coroutine has been asked to stop.
// Receivers call it after a wake, before taking a value, so that a branch
// that lost a select or a time-out never takes a value only to drop it.
inline asio::awaitable<void> stop_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

}  // namespace qirv::rt::detail
