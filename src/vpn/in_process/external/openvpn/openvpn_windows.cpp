#include "vpn/in_process/external/openvpn/openvpn.h"

namespace qirv::vpn::in_process {

// openvpn runs as the service does; the profile it reads is ours.
Result<void> confine_openvpn(platform::ChildCommand&, const std::filesystem::path&) { return ok(); }

ProfileSystem this_profile_system() { return ProfileSystem::Windows; }

}  // namespace qirv::vpn::in_process
