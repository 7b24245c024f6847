/*
 * Binds the Linux routing step to the running system, adding two device checks to the shared
 * access before passing it on.
 */
#include "vpn/in_process/system/routing.h"

#include "platform/tun.h"
#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

RoutingOutcome install_routing(const RoutingRequest& request) {
    auto access = system_access();
    access.device_up = platform::interface_is_up;
    access.device_exists = device_exists;
    return install_linux_routing(request, access, apply_app_split_policy);
}

}  // namespace qirv::vpn::in_process
