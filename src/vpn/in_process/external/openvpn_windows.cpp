#include "vpn/in_process/external/openvpn.h"

namespace qirv::vpn::in_process {

// openvpn sets its routes itself; ProgramChanges puts them back.
Result<std::optional<OpenVpnHandOver>> write_openvpn_hand_over(const std::filesystem::path&) {
    return std::optional<OpenVpnHandOver>();
}

// openvpn runs as the service does; the profile it reads is ours.
Result<void> confine_openvpn(platform::ChildCommand&, const std::filesystem::path&) { return ok(); }

}  // namespace qirv::vpn::in_process
