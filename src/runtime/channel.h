#pragma once
// Channels between tasks.
//
// One-shot: one value (or, for `oneshot<void>()`, just a signal), sent at most
// once. The receiver gets the value, or "channel closed" when the sender was
// dropped without sending.
//
// Bounded: many senders, one receiver, at most `capacity` values queued.
// `send` waits while the queue is full; `recv` yields the values in order and,
// once every sender is gone and the queue is drained, "channel closed".
// Dropping the receiver closes the channel for the senders.
//
// Receiving is cancel-safe: a recv that is cancelled (a select branch that
// lost, an elapsed time-out) leaves the value in the channel. Senders and
// receivers may be used from any thread; a receiver by one task at a time.

#include "core/result.h"
#include "runtime/value.h"
#include "runtime/wait_queue.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qirv::rt {

inline constexpr std::string_view CHANNEL_CLOSED = "channel closed";
inline constexpr std::string_view CHANNEL_FULL = "channel full";

namespace detail {

inline Error closed() { return err(std::string(CHANNEL_CLOSED)); }

// Fatal misuse: a channel that can never hold a value.
[[noreturn]] void zero_capacity();

template <class T>
struct OneshotState {
    std::mutex mu;
    std::optional<Value<T>> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitQueue receiver;
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitQueue receiver;
    WaitQueue waiting_senders;
};

}  // namespace detail

// ---- one-shot ----

template <class T>
class OneshotSender {
public:
    using State = detail::OneshotState<T>;
    explicit OneshotSender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    OneshotSender(OneshotSender&& o) noexcept : st_(std::move(o.st_)) {}
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Hands the value over; the sender is spent afterwards. When the receiver
    // is gone this fails with "channel closed" and `value` is left untouched.
    Result<void> send(detail::Value<T>&& value)
        requires(!std::is_void_v<T>)
    {
        return deliver(value);
    }
    Result<void> send()
        requires std::is_void_v<T>
    {
        std::monostate signal;
        return deliver(signal);
    }

    // True once the receiver is gone (or this sender is spent).
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mu);
        return !st_->receiver_alive;
    }

private:
    Result<void> deliver(detail::Value<T>& value) {
        if (!st_) return detail::closed();
        {
            detail::Wakeups woken;
            std::lock_guard lock(st_->mu);
            if (!st_->receiver_alive) return detail::closed();
            st_->value.emplace(std::move(value));
            st_->sender_alive = false;
            st_->receiver.wake_all(woken);
        }
        st_.reset();
        return ok();
    }

    void release() {
        if (!st_) return;
        detail::Wakeups woken;
        std::lock_guard lock(st_->mu);
        st_->sender_alive = false;
        st_->receiver.wake_all(woken);
    }

    std::shared_ptr<State> st_;
};

template <class T>
class OneshotReceiver {
public:
    using State = detail::OneshotState<T>;
    explicit OneshotReceiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    OneshotReceiver(OneshotReceiver&& o) noexcept : st_(std::move(o.st_)) {}
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, or "channel closed" when the sender was dropped without
    // sending (or the value has already been received).
    asio::awaitable<Result<T>> recv() { return recv_on(st_); }

    // Without waiting: nothing yet (nullopt), the value, or "channel closed".
    std::optional<Result<T>> try_recv() {
        if (!st_) return Result<T>(detail::closed());
        std::lock_guard lock(st_->mu);
        return take(*st_);
    }

private:
    static std::optional<Result<T>> take(State& st) {
        if (st.value) {
            auto v = std::move(*st.value);
            st.value.reset();
            if constexpr (std::is_void_v<T>)
                return Result<T>();
            else
                return Result<T>(std::move(v));
        }
        if (!st.sender_alive) return Result<T>(detail::closed());
        return std::nullopt;
    }

    static asio::awaitable<Result<T>> recv_on(std::shared_ptr<State> st) {
        if (!st) co_return detail::closed();
        for (;;) {
            co_await st->receiver.park(st->mu, [&] { return st->value || !st->sender_alive; });
            co_await detail::stop_if_cancelled();
            std::lock_guard lock(st->mu);
            if (auto r = take(*st)) co_return std::move(*r);
        }
    }

    void release() {
        if (!st_) return;
        std::optional<detail::Value<T>> dropped;
        {
            std::lock_guard lock(st_->mu);
            st_->receiver_alive = false;
            dropped.swap(st_->value);
        }
        st_.reset();
    }

    std::shared_ptr<State> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ---- bounded ----

template <class T>
class Sender {
public:
    using State = detail::ChannelState<T>;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(const Sender& o) : st_(o.st_) {
        if (!st_) return;
        std::lock_guard lock(st_->mu);
        ++st_->senders;
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() {
        if (!st_) return;
        detail::Wakeups woken;
        std::lock_guard lock(st_->mu);
        if (--st_->senders == 0) st_->receiver.wake_all(woken);
    }

    // Queues the value, waiting while the channel is full. "channel closed"
    // when the receiver is gone.
    asio::awaitable<Result<void>> send(T value) { return send_on(st_, std::move(value)); }

    // Without waiting: "channel full" or "channel closed" leave `value` with
    // the caller; it is moved from only when queued.
    Result<void> try_send(T&& value) {
        if (!st_) return detail::closed();
        detail::Wakeups woken;
        std::lock_guard lock(st_->mu);
        if (!st_->receiver_alive) return detail::closed();
        if (st_->queue.size() >= st_->capacity) return err(std::string(CHANNEL_FULL));
        st_->queue.push_back(std::move(value));
        st_->receiver.wake_all(woken);
        return ok();
    }

    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mu);
        return !st_->receiver_alive;
    }

private:
    static asio::awaitable<Result<void>> send_on(std::shared_ptr<State> st, T value) {
        if (!st) co_return detail::closed();
        for (;;) {
            co_await st->waiting_senders.park(
                st->mu, [&] { return !st->receiver_alive || st->queue.size() < st->capacity; });
            detail::Wakeups woken;
            std::lock_guard lock(st->mu);
            if (!st->receiver_alive) co_return detail::closed();
            if (st->queue.size() < st->capacity) {
                st->queue.push_back(std::move(value));
                st->receiver.wake_all(woken);
                co_return ok();
            }
            // Another sender took the free place first.
        }
    }

    std::shared_ptr<State> st_;
};

template <class T>
class Receiver {
public:
    using State = detail::ChannelState<T>;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next value; "channel closed" once all senders are gone and the
    // queue is drained.
    asio::awaitable<Result<T>> recv() { return recv_on(st_); }

    // Without waiting: nothing queued (nullopt), the next value, or
    // "channel closed".
    std::optional<Result<T>> try_recv() {
        if (!st_) return Result<T>(detail::closed());
        detail::Wakeups woken;
        std::lock_guard lock(st_->mu);
        return take(*st_, woken);
    }

private:
    static std::optional<Result<T>> take(State& st, detail::Wakeups& woken) {
        if (!st.queue.empty()) {
            T v = std::move(st.queue.front());
            st.queue.pop_front();
            // A woken sender always queues its value or finds the channel
            // closed, so one place freed wakes one sender.
            st.waiting_senders.wake_one(woken);
            return Result<T>(std::move(v));
        }
        if (st.senders == 0) return Result<T>(detail::closed());
        return std::nullopt;
    }

    static asio::awaitable<Result<T>> recv_on(std::shared_ptr<State> st) {
        if (!st) co_return detail::closed();
        for (;;) {
            co_await st->receiver.park(st->mu, [&] { return !st->queue.empty() || st->senders == 0; });
            co_await detail::stop_if_cancelled();
            detail::Wakeups woken;
            std::lock_guard lock(st->mu);
            if (auto r = take(*st, woken)) co_return std::move(*r);
        }
    }

    void release() {
        if (!st_) return;
        std::deque<T> dropped;
        {
            detail::Wakeups woken;
            std::lock_guard lock(st_->mu);
            st_->receiver_alive = false;
            dropped.swap(st_->queue);
            st_->waiting_senders.wake_all(woken);
        }
        st_.reset();
    }

    std::shared_ptr<State> st_;
};

// A bounded channel holding at most `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) detail::zero_capacity();
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qirv::rt
