#include "runtime/runtime.h"

#include "core/log.h"
#include "runtime/blocking.h"
#include "runtime/channel.h"
#include "runtime/lines.h"
#include "runtime/select.h"
#include "runtime/task.h"

#include <asio/error.hpp>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <typeinfo>

namespace qirv::rt {
namespace {

const log::Target log{"qirv_lib::runtime"};

[[noreturn]] void fatal(const char* what) {
    log.error("{}", what);
    std::abort();
}

}  // namespace

// ---- runtime ----

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : io_(static_cast<int>(workers ? workers : std::max(1u, std::thread::hardware_concurrency()))),
      workers_(workers ? workers : std::max(1u, std::thread::hardware_concurrency())) {
    asio::make_service<BlockingPool>(io_, blocking_threads ? blocking_threads : DEFAULT_BLOCKING_THREADS);
}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard lock(mu_);
    if (!threads_.empty()) return;
    io_.restart();
    work_.emplace(io_.get_executor());
    for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
}

void Runtime::work() {
    // Tasks keep their exceptions; only a bare handler posted to the
    // executor can throw out of run(). One such fault must not take a
    // worker away from every other task.
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& e) {
            log.error("a handler threw on a worker thread: {}", e.what());
        } catch (...) {
            log.error("a handler threw on a worker thread");
        }
    }
}

void Runtime::stop() {
    std::lock_guard lock(mu_);
    work_.reset();
    io_.stop();
}

void Runtime::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void Runtime::enter_block_on() {
    // A worker waiting for work that only workers can do may wait forever.
    if (io_.get_executor().running_in_this_thread()) fatal("block_on called on a runtime worker thread");
    start();
}

// ---- blocking pool ----

BlockingPool::BlockingPool(asio::execution_context& ctx, std::size_t threads)
    : asio::execution_context::service(ctx),
      pool_(std::make_unique<asio::thread_pool>(threads ? threads : DEFAULT_BLOCKING_THREADS)) {}

void BlockingPool::shutdown() {
    std::unique_ptr<asio::thread_pool> pool;
    {
        std::lock_guard lock(mu_);
        pool.swap(pool_);
    }
    if (!pool) return;
    // Calls under way cannot be interrupted and are waited for; queued ones
    // are dropped with the pool.
    pool->stop();
    pool->join();
}

namespace detail {

// ---- channels ----

void zero_capacity() { fatal("bounded channel created with capacity 0"); }

// ---- select ----

std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand rng([] {
        std::random_device rd;
        auto t = static_cast<std::uint_fast32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return static_cast<std::uint_fast32_t>(rd()) ^ t;
    }());
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// ---- tasks ----

// The executor `ex` holds when it is a T. asio 1.22's any_executor::target
// casts to whatever it is asked for, so the type is compared first.
template <class T>
const T* held(const asio::any_io_executor& ex) {
    return ex && ex.target_type() == typeid(T) ? ex.target<T>() : nullptr;
}

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
    if (auto s = held<asio::strand<asio::io_context::executor_type>>(ex)) return s->get_inner_executor();
    if (auto s = held<asio::strand<asio::any_io_executor>>(ex)) return base_executor(s->get_inner_executor());
    // A task spawned in a request's step stays the request's.
    if (auto l = held<LinesExecutor>(ex)) return with_lines(base_executor(l->inner()), l->lines());
    return ex;
}

TaskFailure task_failure(const std::exception_ptr& e, bool cancel_requested) {
    if (!e) return {err(Failure::TaskPanicked, std::string(TASK_PANICKED)), {}};
    if (cancel_requested) {
        try {
            std::rethrow_exception(e);
        } catch (const std::system_error& se) {
            if (se.code() == asio::error::operation_aborted)
                return {err(std::string(TASK_CANCELLED)), {}};
        } catch (...) {
        }
    }
    auto what = describe(e);
    auto text = what.empty() ? std::string(TASK_PANICKED) : std::string(TASK_PANICKED) + ": " + what;
    return {err(Failure::TaskPanicked, std::move(text)), std::move(what)};
}

}  // namespace detail

asio::any_io_executor without_lines(const asio::any_io_executor& ex) {
    auto base = detail::base_executor(ex);
    if (auto l = detail::held<LinesExecutor>(base)) return l->inner();
    return base;
}

}  // namespace qirv::rt
