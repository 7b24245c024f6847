#include "vpn/in_process/external/openvpn_hand_over.h"

namespace qirv::vpn::in_process {

// openvpn sets its routes itself; ProgramChanges puts them back.
Result<std::optional<OpenVpnHandOver>> write_openvpn_hand_over(const std::filesystem::path&) {
    return std::optional<OpenVpnHandOver>();
}

}  // namespace qirv::vpn::in_process
