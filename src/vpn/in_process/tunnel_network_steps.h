#pragma once
// The one way the network an external program hands over (Linux: openvpn,
// openconnect) goes into the system. The engine makes these steps for each
// connect, bound to that connect's turn and the system's steps, and hands
// them to the bring-up in its context; nothing else sets a handed network up
// or replaces it.

#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/system_command.h"

#include <asio/awaitable.hpp>

#include <functional>

namespace qirv::vpn::in_process {

// A change to the system that a tunnel makes after its bring-up (openvpn's
// restart sets its network up anew). Once begun it runs to its end: nothing
// inside it waits.
using SystemChange = std::function<void()>;

class TunnelNetworkSteps {
public:
    virtual ~TunnelNetworkSteps() = default;

    // At the tunnel's up, on the bring-up's turn: sets `network` up,
    // asking `halted` before each step.
    virtual HandedOutcome set_up(const HandedNetwork& network, const HaltCheck& halted) = 0;

    // After the up: runs `change` on the engine's turn (once no bring-up,
    // tear-down, other change or kill switch engage or lift runs), and only
    // while the tunnel is the engine's. False, and never run, once it is no
    // longer. Its caller races it against its stop.
    virtual asio::awaitable<bool> run_change(SystemChange change) = 0;

    // Within such a change: the network set up as `in_place` comes off and
    // `network` goes in in its place, the destinations of both held
    // unreachable meanwhile (replace_handed_network). What is in place
    // after it, failed or not.
    virtual HandedOutcome replace(HandedOutcome in_place, const HandedNetwork& network) = 0;
};

}  // namespace qirv::vpn::in_process
