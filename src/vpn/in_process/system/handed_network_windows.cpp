#include "vpn/in_process/system/handed_network.h"

namespace qirv::vpn::in_process {

// openvpn and openconnect set their routes up themselves here (what openvpn
// adds is tracked by program_changes); no program hands a network over.
HandedOutcome set_up_handed_network(const HandedNetwork&, const HaltCheck&) {
    HandedOutcome out;
    out.error = "a handed-over network is not set up on this system";
    return out;
}

HandedOutcome replace_handed_network(const std::vector<text::IpPrefix>&, UndoAction in_place,
                                     const HandedNetwork& network) {
    in_place.run();
    return set_up_handed_network(network, HaltCheck());
}

}  // namespace qirv::vpn::in_process
