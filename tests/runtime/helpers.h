#pragma once
// Small coroutines the runtime tests share.

#include "runtime/channel.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>

namespace qirv::rt::testing {

// Sets its flag when destroyed: shows that a cancelled coroutine has unwound.
class Unwound {
public:
    explicit Unwound(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    Unwound(Unwound&&) = default;
    ~Unwound() {
        if (flag_) *flag_ = true;
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

inline std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

// Waits for a value that only comes when the test sends it, marking `unwound`
// when its frame goes, whether it returned or was cancelled.
// `started`, when given, is set once the frame exists, so a test can wait for
// the task to be parked instead of guessing how long that takes on a busy machine.
template <class T>
asio::awaitable<Result<T>> wait_for_value(OneshotReceiver<T> rx, std::shared_ptr<std::atomic<bool>> unwound,
                                          std::shared_ptr<std::atomic<bool>> started = nullptr) {
    Unwound guard(std::move(unwound));
    if (started) *started = true;
    co_return co_await rx.recv();
}

}  // namespace qirv::rt::testing
