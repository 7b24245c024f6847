#include "vpn/in_process/system/program_changes.h"

namespace qirv::vpn::in_process {

// openvpn and openconnect report their routes differently here; not yet read.
bool program_changes_tracked() { return false; }

}  // namespace qirv::vpn::in_process
