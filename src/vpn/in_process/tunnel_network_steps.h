#pragma once
// The one way the network an external program hands over (Linux: openvpn,
// openconnect) goes into the system. The engine makes these steps for each
// connect, bound to that connect's turn and the system's steps, and hands
// them to the bring-up in its context; nothing else sets a handed network up
// or replaces it.

#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/system_command.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace qirv::vpn::in_process {

// The network set up for one tunnel, until one handed over later replaces it
// or the tunnel's undo takes it off. A replacement runs on the supervisor,
// the first set-up and the undo on the engine: each holds the lock.
struct NetworkInPlace {
    std::mutex mu;
    HandedOutcome outcome;

    // What a replacement runs on its turn: the network in place comes off
    // and `network` goes in over `system`, under the lock.
    void replace_with(const HandedNetwork& network, const HandedNetworkSystem& system) {
        std::lock_guard lock(mu);
        outcome = replace_handed_network(std::exchange(outcome, {}), network, system);
    }
};

class TunnelNetworkSteps {
public:
    virtual ~TunnelNetworkSteps() = default;

    // At the tunnel's up, on the bring-up's turn: sets `network` up,
    // asking `halted` before each step.
    virtual HandedOutcome set_up(const HandedNetwork& network, const HaltCheck& halted) = 0;

    // After the up, on the engine's turn (once no bring-up, tear-down, other
    // change or kill switch engage or lift runs): the network in place comes
    // off and `network` goes in in its place, the destinations of both held
    // unreachable meanwhile (replace_handed_network); `in_place` is read and
    // written then alone, under its lock. True once that has run (the
    // outcome's error says whether `network` is in place); false, and
    // nothing changed, when the tunnel is no longer the engine's. Nothing in
    // it waits once begun; its caller races it against its stop.
    virtual asio::awaitable<bool> replace(std::shared_ptr<NetworkInPlace> in_place, HandedNetwork network) = 0;
};

}  // namespace qirv::vpn::in_process
