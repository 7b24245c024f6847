#pragma once
// The network in place for the tunnel of an external program: what the
// program hands over (Linux: each time it sets its tunnel up), set up by the
// engine. What comes before the tunnel's first up is the bring-up's to set
// up; a later one (openvpn's restart opened its device anew) replaces the
// one in place on the engine's turn, with the destinations of both held
// unreachable meanwhile, or the tunnel is lost.

#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/system/handed_network.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qirv::vpn::in_process {

// The context's steps, or the system's where it gives none.
HandedNetworkSteps handed_network_steps(const BringUpContext& ctx);

class TunnelNetwork : public std::enable_shared_from_this<TunnelNetwork> {
public:
    // `tag` and `name` as the log names the program ("ovpn", "openvpn"); a
    // later network's replacement goes through `post` (empty: at once).
    TunnelNetwork(std::string tag, std::string name, HandedNetworkSteps steps, ChangePoster post = nullptr);

    // Where the program's supervisor hands each network over. Before the up
    // it is kept for set_up_first; after it, the answer comes once the
    // replacement has run (true: in place) or the tunnel is no longer the
    // engine's (false).
    HandOverSink sink();
    // Once, at the up: sets up what came before it, the last one when there
    // were several. The refusal's or the failure's text; nothing where the
    // program handed nothing over (Windows) or all went in.
    std::optional<std::string> set_up_first(const HaltCheck& halted);
    // Undoes the network in place when it runs (the tunnel's end).
    UndoAction undo();

private:
    asio::awaitable<bool> take(Result<HandedNetwork> handed);
    // The change a later network posts: the one in place goes, this one
    // goes in. Whether it is in place.
    bool replace(const HandedNetwork& network);

    const std::string tag_, name_;
    const HandedNetworkSteps steps_;
    const ChangePoster post_;
    // Held while a network is set up, replaced or undone: the replacement
    // runs on the supervisor, the first set-up and the undo on the engine.
    std::mutex mu_;
    std::optional<Result<HandedNetwork>> first_;
    bool up_ = false;
    HandedOutcome in_place_;
};

}  // namespace qirv::vpn::in_process
