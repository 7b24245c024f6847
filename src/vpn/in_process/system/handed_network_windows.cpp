#include "vpn/in_process/system/handed_network.h"

namespace qirv::vpn::in_process {

namespace {

HandedOutcome not_set_up() {
    HandedOutcome out;
    out.error = "a handed-over network is not set up on this system";
    return out;
}

}  // namespace

// openvpn and openconnect set their routes up themselves here (what openvpn
// adds is tracked by program_changes); no program hands a network over.
HandedNetworkSteps system_handed_network_steps() {
    HandedNetworkSteps steps;
    steps.set_up = [](const HandedNetwork&, const HaltCheck&) { return not_set_up(); };
    steps.replace = [](HandedOutcome in_place, const HandedNetwork&) {
        if (in_place.undo) in_place.undo->run();
        return not_set_up();
    };
    return steps;
}

}  // namespace qirv::vpn::in_process
