#include "vpn/in_process/external/openvpn/openvpn_hand_over.h"

namespace qirv::vpn::in_process {

// openvpn sets its routes itself; ProgramChanges puts them back.
Result<std::optional<RouteUpScript>> install_route_up_script(const std::filesystem::path&) {
    return std::optional<RouteUpScript>();
}

}  // namespace qirv::vpn::in_process
