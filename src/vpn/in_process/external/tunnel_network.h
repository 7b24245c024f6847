#pragma once
// The network in place for the tunnel of an external program: what the
// program hands over (Linux: each time it sets its tunnel up), set up
// through the connect's steps (tunnel_network_steps.h). What comes before
// the tunnel's first up is the bring-up's to set up; a later one (openvpn's
// restart opened its device anew) replaces the one in place on the engine's
// turn, with the destinations of both held unreachable meanwhile, or the
// tunnel is lost.

#include "core/result.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/tunnel_network_steps.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qirv::vpn::in_process {

// Made shared: its undo keeps it.
class TunnelNetwork : public std::enable_shared_from_this<TunnelNetwork> {
public:
    // `tag` and `name` as the log names the program ("ovpn", "openvpn").
    TunnelNetwork(std::string tag, std::string name, std::shared_ptr<TunnelNetworkSteps> steps);

    // Where the supervisor hands each network over, in order: the network,
    // or why it cannot be set up, one of our fixed texts. Before the up it
    // is kept for set_up_first; after it, the answer is what its
    // replacement came to: true once it is in place; false when it failed
    // or the tunnel is no longer the engine's (the tunnel is lost).
    asio::awaitable<bool> take(Result<HandedNetwork> handed);
    // Once, at the up: sets up what came before it, the last one when there
    // were several. The refusal's or the failure's text; nothing where the
    // program handed nothing over or all went in.
    std::optional<std::string> set_up_first(const HaltCheck& halted);
    // Undoes the network in place when it runs (the tunnel's end).
    UndoAction undo();

private:
    const std::string tag_, name_;
    const std::shared_ptr<TunnelNetworkSteps> steps_;
    // Held while the first network is kept or taken, and while what is in
    // place is set up, replaced or undone.
    std::mutex mu_;
    std::optional<Result<HandedNetwork>> first_;
    bool up_ = false;
    HandedOutcome in_place_;
};

}  // namespace qirv::vpn::in_process
