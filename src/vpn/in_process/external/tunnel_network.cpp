#include "vpn/in_process/external/tunnel_network.h"

#include "core/log.h"

#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::external"};

asio::awaitable<bool> run_at_once(SystemChange change) {
    change();
    co_return true;
}

}  // namespace

HandedNetworkSteps handed_network_steps(const BringUpContext& ctx) {
    return ctx.handed_network_steps.set_up ? ctx.handed_network_steps : system_handed_network_steps();
}

TunnelNetwork::TunnelNetwork(std::string tag, std::string name, HandedNetworkSteps steps, ChangePoster post)
    : tag_(std::move(tag)),
      name_(std::move(name)),
      steps_(std::move(steps)),
      post_(post ? std::move(post) : ChangePoster(run_at_once)) {}

HandOverSink TunnelNetwork::sink() {
    return [self = shared_from_this()](Result<HandedNetwork> handed) { return self->take(std::move(handed)); };
}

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
    auto in_place = std::make_shared<bool>(false);
    SystemChange change = [self = shared_from_this(), network = std::move(*handed), in_place] {
        *in_place = self->replace(network);
    };
    auto posted = post_(std::move(change));
    const bool ran = co_await std::move(posted);
    if (!ran)
        logger.info("VPN({}): the tunnel is no longer the engine's \xe2\x80\x94 the network {} handed over again is "
                    "not set up",
                    tag_, name_);
    co_return ran && *in_place;
}

bool TunnelNetwork::replace(const HandedNetwork& network) {
    std::lock_guard lock(mu_);
    // openvpn opened its device anew: the routes on the old one are gone
    // with it, and the new set goes in now.
    logger.info("VPN({}): {} set its tunnel up again \xe2\x80\x94 setting its network up anew", tag_, name_);
    in_place_ = steps_.replace(std::exchange(in_place_, {}), network);
    if (auto failed = std::exchange(in_place_.error, std::nullopt)) {
        logger.error("VPN({}): the network {} handed over again is not in place \xe2\x80\x94 {}", tag_, name_,
                     *failed);
        return false;
    }
    return true;
}

std::optional<std::string> TunnelNetwork::set_up_first(const HaltCheck& halted) {
    std::lock_guard lock(mu_);
    up_ = true;
    auto first = std::exchange(first_, std::nullopt);
    if (!first) return std::nullopt;
    if (!*first) return first->error().message;
    in_place_ = steps_.set_up(**first, halted);
    return std::exchange(in_place_.error, std::nullopt);
}

UndoAction TunnelNetwork::undo() {
    return UndoAction([self = shared_from_this()] {
        std::lock_guard lock(self->mu_);
        auto in_place = std::exchange(self->in_place_, {});
        if (in_place.undo) in_place.undo->run();
    });
}

}  // namespace qirv::vpn::in_process
