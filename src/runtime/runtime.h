#pragma once
// Module runtime: the coroutine layer over asio that everything asynchronous
// runs on: the runtime and its blocking pool, tasks, select and all,
// channels, timers and wait queues. Only core, asio and threads; no platform, no files or
// sockets of its own, nothing of tunnels or the API.
//
// The multi-threaded runtime: one io_context run by a number of worker
// threads, with its blocking pool (runtime/blocking.h) beside it.
//
//     rt::Runtime rt;                      // hardware threads, default pool
//     int r = rt.block_on(main_task());    // from main or a test
//
// `stop` makes the workers return at once; tasks that have not finished are
// dropped when the runtime is destroyed (their handles report them as
// cancelled), after calls still running on the blocking pool have returned.
// The destructor stops and joins.
//
// Tasks spawned with rt::spawn or run by block_on each run on a strand, so a
// task never runs on two workers at once and its cancellation is delivered
// in turn with its own steps. Coroutines co_spawned onto the bare executor
// do not have that guarantee and should not use select or cancellation.
//
// GCC 12 miscompiles a lambda with captures (or a braced aggregate) created
// in the same statement as a co_await: the captures are destroyed twice.
// In coroutines, name such a lambda in a statement of its own, then use it.

#include "runtime/blocking.h"
#include "runtime/value.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qirv::rt {

class Runtime {
public:
    // 0 workers: one per hardware thread.
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = DEFAULT_BLOCKING_THREADS);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the workers; no effect while they run. May follow stop and join.
    void start();
    // Makes the workers return as soon as they finish their current step.
    void stop();
    // Waits for the workers to return (after stop).
    void join();

    asio::any_io_executor executor() { return io_.get_executor(); }
    std::size_t workers() const { return workers_; }

    // Runs `main` on the runtime (starting it if need be) and waits for its
    // value. An exception that leaves `main` is rethrown here. Only from a
    // thread that is not one of the runtime's workers; `main` must end by
    // itself, since a stop leaves it waiting until the runtime is destroyed.
    template <class T>
    T block_on(asio::awaitable<T> main) {
        enter_block_on();
        using Held = std::optional<detail::Value<T>>;
        std::promise<Held> done;
        auto result = done.get_future();
        asio::co_spawn(asio::make_strand(io_), detail::hold(std::move(main)),
                       [done = std::move(done)](std::exception_ptr e, Held v) mutable {
                           if (e)
                               done.set_exception(e);
                           else
                               done.set_value(std::move(v));
                       });
        // A runtime destroyed with `main` unfinished breaks the promise.
        auto held = result.get();
        if constexpr (!std::is_void_v<T>) return std::move(*held);
    }

private:
    void enter_block_on();
    void work();

    asio::io_context io_;
    std::size_t workers_;
    std::mutex mu_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace qirv::rt
