#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

namespace {

// The system's steps that also see whether a device is still there: one
// that is gone took its routes along.
SystemSteps steps_seeing_devices() {
    SystemSteps steps = system_steps();
    steps.device_exists = device_exists;
    return steps;
}

}  // namespace

HandedNetworkSteps system_handed_network_steps() {
    HandedNetworkSteps steps;
    steps.set_up = [](const HandedNetwork& network, const HaltCheck& halted) {
        return set_up_handed_network(network, steps_seeing_devices(), halted, override_dns, interface_addresses());
    };
    steps.replace = [](HandedOutcome in_place, const HandedNetwork& network) {
        return replace_handed_network(std::move(in_place), network, steps_seeing_devices(), override_dns,
                                      interface_addresses());
    };
    return steps;
}

}  // namespace qirv::vpn::in_process
