#include "vpn/in_process/external/tunnel_network.h"

#include "core/log.h"

#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::external"};

}  // namespace

TunnelNetwork::TunnelNetwork(std::string tag, std::string name, std::shared_ptr<TunnelNetworkSteps> steps)
    : tag_(std::move(tag)), name_(std::move(name)), steps_(std::move(steps)) {}

asio::awaitable<bool> TunnelNetwork::take(Result<HandedNetwork> handed) {
    {
        std::lock_guard lock(mu_);
        if (!up_) {
            first_ = std::move(handed);
            co_return true;
        }
    }
    if (!handed) {
        logger.error("VPN({}): {} set its tunnel up again, and its network is refused: {}", tag_, name_,
                     handed.error().message);
        co_return false;
    }
    // openvpn opened its device anew: the routes on the old one are gone
    // with it, and the new set goes in on the engine's turn.
    logger.info("VPN({}): {} set its tunnel up again \xe2\x80\x94 setting its network up anew", tag_, name_);
    // What is in place stays ours until the change runs: a stop that drops
    // it meanwhile loses nothing, and the undo waits for it once begun.
    std::optional<std::string> failed;
    SystemChange change = [this, &network = *handed, &failed] {
        std::lock_guard lock(mu_);
        in_place_ = steps_->replace(std::exchange(in_place_, {}), network);
        failed = std::exchange(in_place_.error, std::nullopt);
    };
    auto running = steps_->run_change(std::move(change));
    if (!co_await std::move(running)) {
        logger.info("VPN({}): the tunnel is no longer the engine's \xe2\x80\x94 the network {} handed over again is "
                    "not set up",
                    tag_, name_);
        co_return false;
    }
    if (failed)
        logger.error("VPN({}): the network {} handed over again is not in place \xe2\x80\x94 {}", tag_, name_,
                     *failed);
    co_return !failed;
}

std::optional<std::string> TunnelNetwork::set_up_first(const HaltCheck& halted) {
    // Held until it is in place: a network handed over meanwhile waits for
    // it, and so would its replacement.
    std::lock_guard lock(mu_);
    up_ = true;
    auto first = std::exchange(first_, std::nullopt);
    if (!first) return std::nullopt;
    if (!*first) return first->error().message;
    in_place_ = steps_->set_up(**first, halted);
    return std::exchange(in_place_.error, std::nullopt);
}

UndoAction TunnelNetwork::undo() {
    return UndoAction([self = shared_from_this()] {
        std::lock_guard lock(self->mu_);
        auto taken = std::exchange(self->in_place_, {});
        if (taken.undo) taken.undo->run();
    });
}

}  // namespace qirv::vpn::in_process
