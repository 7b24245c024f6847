/*
 * Runs the Windows routing step with the real system access and application split.
 */
#include "vpn/in_process/system/routing.h"

namespace qirv::vpn::in_process {

RoutingOutcome install_routing(const RoutingRequest& request) {
    return install_windows_routing(request, system_access(), apply_app_split_policy);
}

}  // namespace qirv::vpn::in_process
