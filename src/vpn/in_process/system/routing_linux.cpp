#include "vpn/in_process/system/routing.h"

#include "platform/tun.h"
#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

RoutingOutcome install_routing(const RoutingRequest& request) {
    auto steps = system_steps();
    steps.device_up = platform::interface_is_up;
    steps.device_exists = device_exists;
    return install_linux_routing(request, steps, apply_app_split_policy);
}

}  // namespace qirv::vpn::in_process
