#pragma once
// The one way the network an external program hands over (Linux: openvpn,
// openconnect) goes into the system. The engine makes these steps for each
// connect, bound to that connect's turn and the system's steps, and hands
// them to the bring-up in its context; nothing else sets a handed network up
// or replaces it.

#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/system_command.h"

#include <asio/awaitable.hpp>

#include <mutex>
#include <string>

namespace qirv::vpn::in_process {

// What a replacement came to.
struct Replaced {
    enum class Kind {
        SetUpAnew,     // the new network is in place
        Failed,        // not all of it went in: `why`; what did is in place
        NotTheEngines  // never run: the tunnel is no longer the engine's
    };
    Kind kind = Kind::NotTheEngines;
    std::string why;
};

class TunnelNetworkSteps {
public:
    virtual ~TunnelNetworkSteps() = default;

    // At the tunnel's up, on the bring-up's turn: sets `network` up,
    // asking `halted` before each step.
    virtual HandedOutcome set_up(const HandedNetwork& network, const HaltCheck& halted) = 0;

    // After the up, on the engine's turn (once no bring-up, tear-down, other
    // change or kill switch engage or lift runs): the network set up as
    // `in_place` comes off and `network` goes in in its place, the
    // destinations of both held unreachable meanwhile
    // (replace_handed_network). `in_place` is its keeper's, read and
    // written then alone, under `in_place_lock`, which the keeper's undo
    // takes too: nothing of it is in flight while the change waits for its
    // turn. Nothing in it waits once begun; its caller races it against its
    // stop.
    virtual asio::awaitable<Replaced> replace(HandedNetwork network, HandedOutcome& in_place,
                                              std::mutex& in_place_lock) = 0;
};

}  // namespace qirv::vpn::in_process
