/*
 * Selects the Windows route dialect as the system's own one.
 */
#include "vpn/in_process/system/program_changes.h"

namespace qirv::vpn::in_process {

const RouteDialect& system_route_dialect() { return windows_route_dialect(); }

}  // namespace qirv::vpn::in_process
