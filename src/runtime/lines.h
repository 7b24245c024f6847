#pragma once
// Lines tied to a request through every step of its coroutines: an executor
// that runs each step with the request in scope (log::RequestScope), so that
// a line written anywhere below the request, in the tasks it spawns too, is
// the request's (log::RequestLines), with no parameter passed down.
//
//     auto lines = account_lines.request(key, who);
//     co_await asio::co_spawn(rt::with_lines(ex, lines), carry_out(...), asio::use_awaitable);

#include "core/log.h"

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace qirv::rt {

class LinesExecutor {
public:
    LinesExecutor(asio::any_io_executor inner, std::shared_ptr<log::RequestLines> lines)
        : inner_(std::move(inner)), lines_(std::move(lines)) {}

    const asio::any_io_executor& inner() const { return inner_; }
    const std::shared_ptr<log::RequestLines>& lines() const { return lines_; }

    template <class F>
    void execute(F&& f) const {
        inner_.execute([lines = lines_, f = std::forward<F>(f)]() mutable {
            log::RequestScope scope(lines.get());
            std::move(f)();
        });
    }

    template <class P>
        requires asio::can_query<const asio::any_io_executor&, const P&>::value
    decltype(auto) query(const P& p) const {
        return asio::query(inner_, p);
    }

    template <class P>
        requires asio::can_require<const asio::any_io_executor&, const P&>::value
    LinesExecutor require(const P& p) const {
        return LinesExecutor(asio::require(inner_, p), lines_);
    }

    template <class P>
        requires asio::can_prefer<const asio::any_io_executor&, const P&>::value
    LinesExecutor prefer(const P& p) const {
        return LinesExecutor(asio::prefer(inner_, p), lines_);
    }

    friend bool operator==(const LinesExecutor& a, const LinesExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.lines_ == b.lines_;
    }
    friend bool operator!=(const LinesExecutor& a, const LinesExecutor& b) noexcept { return !(a == b); }

private:
    asio::any_io_executor inner_;
    std::shared_ptr<log::RequestLines> lines_;
};

// `ex`, every step it runs having `lines` in scope.
inline asio::any_io_executor with_lines(asio::any_io_executor ex, std::shared_ptr<log::RequestLines> lines) {
    return LinesExecutor(std::move(ex), std::move(lines));
}

// A task's executor for `ex` with no request's lines (and none of `ex`'s
// strands): for what outlives the request and speaks for nobody's (a line
// told later about the state in force).
asio::any_io_executor without_lines(const asio::any_io_executor& ex);

}  // namespace qirv::rt
