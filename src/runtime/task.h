#pragma once
// Tasks: coroutines started on an executor, each on a strand of its own, and
// the handles that tell how they ended.
//
//     auto h = rt::spawn(rt.executor(), run_local(config, report_tx));
//     ...
//     h.cancel();                          // ends at the task's next await
//     auto r = co_await h.join();          // value, or the error below
//
// The ending of a task as its handle reports it:
//   the value it returned (a Result it returned is passed through as it is);
//   "task was cancelled"    after cancel(), or when the runtime shut down
//                           before the task finished;
//   "task panicked: {what}" when an exception left the task ("task panicked"
//                           when it carried no text); {what} is panic() too.
// The panic carries its kind (rt::Failure::TaskPanicked), to act on.
// The value can be taken once; later joins yield "task result already taken".
//
// Dropping a handle detaches the task: it runs on to its end and its result
// is discarded. Cancelling is always an explicit call, so a handle can be
// kept or dropped without thinking about what the task is doing.

#include "core/result.h"
#include "runtime/time.h"
#include "runtime/value.h"
#include "runtime/wait_queue.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qirv::rt {

inline constexpr std::string_view TASK_CANCELLED = "task was cancelled";
inline constexpr std::string_view TASK_PANICKED = "task panicked";

namespace detail {

// The executor below a strand, so that a task spawned from inside another
// task gets a strand of its own rather than sharing its parent's.
asio::any_io_executor base_executor(const asio::any_io_executor& ex);

// How a task that returned nothing ended, and what its exception said.
struct TaskFailure {
    Error error;
    std::string panic;
};
TaskFailure task_failure(const std::exception_ptr& e, bool cancel_requested);

template <class T>
struct TaskState {
    std::mutex mu;
    std::condition_variable ended;
    WaitQueue joiners;
    std::optional<Flat<T>> outcome;
    std::string panic;
    bool finished = false;
    std::atomic<bool> cancel_requested{false};
    asio::cancellation_signal cancel;  // emitted on the strand only
    asio::any_io_executor strand;      // until the task finishes

    void finish(Flat<T> r, std::string what = {}) {
        asio::any_io_executor gone;
        {
            Wakeups woken;
            std::lock_guard lock(mu);
            outcome.emplace(std::move(r));
            panic = std::move(what);
            finished = true;
            joiners.wake_all(woken);
            // A handle may outlive the runtime; its strand must not.
            gone = std::exchange(strand, {});
        }
        ended.notify_all();
    }

    // With `mu` held and `finished` true.
    Flat<T> take() {
        if (!outcome) return err("task result already taken");
        auto r = std::move(*outcome);
        outcome.reset();
        return r;
    }
};

// The task's completion handler. If the runtime destroys it unrun (shut down
// with the task unfinished), the task counts as cancelled.
template <class T>
class TaskDone {
public:
    explicit TaskDone(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
    TaskDone(TaskDone&&) noexcept = default;
    TaskDone& operator=(TaskDone&&) = delete;
    ~TaskDone() {
        if (st_) st_->finish(err(std::string(TASK_CANCELLED)));
    }

    void operator()(std::exception_ptr e, std::optional<Value<T>> v) {
        auto st = std::move(st_);
        if (v && !e) {
            st->finish(flatten<T>(std::move(*v)));
        } else {
            auto failed = task_failure(e, st->cancel_requested.load());
            st->finish(std::move(failed.error), std::move(failed.panic));
        }
    }

private:
    std::shared_ptr<TaskState<T>> st_;
};

}  // namespace detail

template <class T>
class JoinHandle {
public:
    using State = detail::TaskState<T>;
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
    // One owner: the one that may take the result.
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    bool is_finished() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mu);
        return st_->finished;
    }

    // Asks the task to stop: its current or next await throws
    // operation_aborted. No effect on a finished task.
    void cancel() {
        if (!st_) return;
        asio::any_io_executor strand;
        {
            // A finished task may have outlived its runtime: nothing to post to.
            std::lock_guard lock(st_->mu);
            if (st_->finished) return;
            strand = st_->strand;
        }
        st_->cancel_requested = true;
        asio::post(strand, [st = st_] { st->cancel.emit(asio::cancellation_type::terminal); });
    }

    // Waits for the task's end; see the top of this file for the result.
    asio::awaitable<detail::Flat<T>> join() { return join_on(st_); }

    // Waits for the task's end, leaving its result to join().
    asio::awaitable<void> wait_finished() { return wait_on(st_); }

    // The same from a thread outside the runtime, giving up at the deadline
    // with "deadline has elapsed" (the task goes on).
    detail::Flat<T> wait_until(Clock::time_point deadline) {
        if (!st_) return no_task();
        std::unique_lock lock(st_->mu);
        auto finished = [&] { return st_->finished; };
        // The clock's end means no deadline; some condition variables
        // overflow converting it to their own clock.
        if (deadline == Clock::time_point::max())
            st_->ended.wait(lock, finished);
        else if (!st_->ended.wait_until(lock, deadline, finished))
            return deadline_elapsed();
        return st_->take();
    }
    detail::Flat<T> wait_for(Clock::duration d) { return wait_until(deadline_after(d)); }

    // What the exception that ended the task said: empty while it runs, when
    // it ended otherwise, or when the exception said nothing.
    std::string panic() const {
        if (!st_) return {};
        std::lock_guard lock(st_->mu);
        return st_->panic;
    }

private:
    static Error no_task() { return err("no task"); }

    static asio::awaitable<void> wait_on(std::shared_ptr<State> st) {
        if (!st) co_return;
        co_await st->joiners.park(st->mu, [&] { return st->finished; });
    }

    static asio::awaitable<detail::Flat<T>> join_on(std::shared_ptr<State> st) {
        if (!st) co_return no_task();
        co_await st->joiners.park(st->mu, [&] { return st->finished; });
        co_await detail::stop_if_cancelled();
        std::lock_guard lock(st->mu);
        co_return st->take();
    }

    std::shared_ptr<State> st_;
};

// Starts `task` on a new strand over `ex`'s execution context.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    auto st = std::make_shared<detail::TaskState<T>>();
    st->strand = asio::make_strand(detail::base_executor(ex));
    // Posted, not started in place: a task spawned from a worker would
    // otherwise run its first steps inside its spawner's step.
    asio::post(st->strand, [st, done = detail::TaskDone<T>(st), task = detail::hold(std::move(task))]() mutable {
        asio::co_spawn(st->strand, std::move(task), asio::bind_cancellation_slot(st->cancel.slot(), std::move(done)));
    });
    return JoinHandle<T>(std::move(st));
}

}  // namespace qirv::rt
