#pragma once
// The awaiting side of a request in flight, shared by both transports. The
// transport runs the exchange on a thread of its own and finishes it with
// `Pending::complete` from there; the result is posted to the awaiting
// executor. Cancellation of the awaiting operation reaches the transport
// through the hook it installed with `on_cancel`.
//
// The pending request counts as outstanding work of its executor, so run()
// waits for it. If the execution context is destroyed anyway, a service of
// ours abandons its pending requests first (their handlers are destroyed, not
// called, as asio does with its own operations) and cancels their transfers, so
// no result is ever posted to a context that is gone.

#include "core/result.h"
#include "http/client.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qirv::http::detail {

class Pending;

// Per execution context: the pending requests to abandon when it shuts down.
class PendingRegistry {
public:
    // False once the context has shut down.
    bool add(const std::shared_ptr<Pending>& p);
    void abandon_all();

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<Pending>> items_;
};

class PendingService : public asio::execution_context::service {
public:
    using key_type = PendingService;
    static inline asio::execution_context::id id;

    explicit PendingService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry_(std::make_shared<PendingRegistry>()) {}
    const std::shared_ptr<PendingRegistry>& registry() const { return registry_; }

private:
    void shutdown() override { registry_->abandon_all(); }
    std::shared_ptr<PendingRegistry> registry_;
};

class Pending {
public:
    struct Handler {
        virtual ~Handler() = default;
        virtual void post(Result<Response> result) = 0;  // to the awaiting executor
    };

    explicit Pending(std::unique_ptr<Handler> handler) : handler_(std::move(handler)) {}

    // Called by the transport before it starts; runs on whichever thread cancels.
    void on_cancel(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        cancel_ = std::move(hook);
    }

    // The first call posts the result; later calls and calls after abandonment do nothing.
    void complete(Result<Response> result) {
        std::lock_guard lock(mutex_);
        cancel_ = nullptr;
        // Posted under the lock, so an abandoning context cannot be torn down in between.
        if (handler_) std::exchange(handler_, nullptr)->post(std::move(result));
    }

    void cancel() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = cancel_;
        }
        if (hook) hook();
    }

    // The context is shutting down: drop the handler uncalled and stop the transfer.
    void abandon() {
        std::unique_ptr<Handler> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped = std::move(handler_);
        }
        cancel();
        // `dropped` may own the awaiting coroutine; it is destroyed outside the lock.
    }

private:
    std::mutex mutex_;
    std::unique_ptr<Handler> handler_;
    std::function<void()> cancel_;
};

inline bool PendingRegistry::add(const std::shared_ptr<Pending>& p) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (items_.size() >= 64) {
        std::erase_if(items_, [](const std::weak_ptr<Pending>& w) { return w.expired(); });
    }
    items_.push_back(p);
    return true;
}

inline void PendingRegistry::abandon_all() {
    std::vector<std::weak_ptr<Pending>> items;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items.swap(items_);
    }
    for (auto& w : items)
        if (auto p = w.lock()) p->abandon();
}

template <class H>
class HandlerImpl final : public Pending::Handler {
public:
    using Executor = asio::associated_executor_t<H, asio::system_executor>;

    explicit HandlerImpl(H&& h)
        : handler_(std::move(h)),
          work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

    void post(Result<Response> result) override {
        auto ex = work_;
        asio::post(ex, [h = std::move(handler_), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    }

private:
    H handler_;
    std::decay_t<decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked))> work_;
};

// Cancellation slot handler: holds the request weakly, so a late signal is harmless.
struct CancelRelay {
    std::weak_ptr<Pending> pending;
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto p = pending.lock()) p->cancel();
    }
};

// Starts `start(pending)` and completes the awaiting operation with what the
// transport hands to `pending->complete`.
template <class Start, class Token>
auto async_exchange(Start start, Token&& token) {
    return asio::async_initiate<Token, void(Result<Response>)>(
        [](auto handler, Start start) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler);
            std::shared_ptr<PendingRegistry> registry;
            if constexpr (requires { asio::query(ex, asio::execution::context); }) {
                registry = asio::use_service<PendingService>(asio::query(ex, asio::execution::context)).registry();
            }
            auto pending = std::make_shared<Pending>(
                std::make_unique<HandlerImpl<std::decay_t<decltype(handler)>>>(std::move(handler)));
            if (registry && !registry->add(pending)) return pending->abandon();
            if (slot.is_connected()) slot.template emplace<CancelRelay>(CancelRelay{pending});
            start(std::move(pending));
        },
        token, std::move(start));
}

}  // namespace qirv::http::detail
