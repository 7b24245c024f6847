#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

HandedOutcome set_up_handed_network(const HandedNetwork& network, const HaltCheck& halted) {
    SystemSteps steps = system_steps();
    // A device that is gone took its routes along.
    steps.device_exists = device_exists;
    return set_up_handed_network(network, steps, halted, apply_dns, interface_addresses());
}

}  // namespace qirv::vpn::in_process
