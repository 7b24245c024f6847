#include "vpn/in_process/bring_up.h"

namespace qirv::vpn::in_process {

BringUpHalt::BringUpHalt(rt::Clock::time_point d) : deadline(d), rx_(nullptr) {
    auto [tx, rx] = rt::oneshot<void>();
    tx_.emplace(std::move(tx));
    rx_ = std::move(rx);
}

void BringUpHalt::cancel() {
    cancelled_ = true;
    std::lock_guard lock(mu_);
    if (tx_) (void)tx_->send();
    tx_.reset();
}

std::optional<Error> BringUpHalt::check(std::string_view late) const {
    if (cancelled_) return connection_cancelled();
    if (rt::Clock::now() >= deadline) return err(EngineFailure::Late, std::string(late));
    return std::nullopt;
}

asio::awaitable<void> BringUpHalt::wait_cancelled() {
    // A sent signal and a spent sender both end the wait, so once cancelled
    // every later wait ends at once.
    (void)co_await rx_.recv();
}

}  // namespace qirv::vpn::in_process
