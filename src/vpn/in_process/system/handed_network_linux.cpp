#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

namespace {

SystemSteps handed_steps() {
    SystemSteps steps = system_steps();
    // A device that is gone took its routes along.
    steps.device_exists = device_exists;
    return steps;
}

}  // namespace

HandedOutcome set_up_handed_network(const HandedNetwork& network, const HaltCheck& halted) {
    return set_up_handed_network(network, handed_steps(), halted, apply_dns, interface_addresses());
}

HandedOutcome replace_handed_network(const std::vector<text::IpPrefix>& held, UndoAction in_place,
                                     const HandedNetwork& network) {
    return replace_handed_network(held, std::move(in_place), network, handed_steps(), apply_dns,
                                  interface_addresses());
}

}  // namespace qirv::vpn::in_process
