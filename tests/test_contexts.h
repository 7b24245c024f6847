#pragma once
// Execution contexts a test runs itself, so that "not yet" and "all done"
// are events rather than guesses at how long something takes.

#include "hang_guard.h"
#include "runtime/task.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <optional>
#include <thread>

namespace qirv::testing {

// For a task that must be found still waiting: `settle` runs what is ready
// on it until nothing is, so a task spawned on it has then gone as far as it
// goes without another event. Whether it has ended by then is the evidence,
// not how long it was given.
class SteppedContext {
public:
    template <class T>
    rt::JoinHandle<T> spawn(asio::awaitable<T> task) {
        return rt::spawn(io_.get_executor(), std::move(task));
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    void settle() { io_.poll(); }
    // Settles until `task` has ended; false when it has not within HANG_GUARD.
    template <class T>
    bool finish(const rt::JoinHandle<T>& task) {
        return eventually([&] {
            settle();
            return task.is_finished();
        });
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
};

// Run by a thread of its own; it runs out of work only once every task on
// it, and everything they started on it, has ended.
class ThreadContext {
public:
    ThreadContext() { start(); }
    ~ThreadContext() {
        io_.stop();
        thread_.join();
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    template <class T>
    auto run(asio::awaitable<T> task) {
        return rt::spawn(io_.get_executor(), std::move(task)).wait_for(HANG_GUARD);
    }
    // Waits until its work has run out (false when it has not within
    // HANG_GUARD); it takes new work afterwards.
    bool ran_out() {
        work_.reset();
        if (ran_out_.wait_for(HANG_GUARD) != std::future_status::ready) return false;
        thread_.join();
        start();
        return true;
    }

private:
    void start() {
        io_.restart();
        work_.emplace(io_.get_executor());
        std::promise<void> out;
        ran_out_ = out.get_future();
        thread_ = std::thread([this, out = std::move(out)]() mutable {
            io_.run();
            out.set_value();
        });
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::future<void> ran_out_;
    std::thread thread_;
};

}  // namespace qirv::testing
