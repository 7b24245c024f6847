/*
 * Answers yes unconditionally: program changes are tracked in this build.
 */
#include "vpn/in_process/system/program_changes.h"

namespace qirv::vpn::in_process {

bool program_changes_tracked() { return true; }

}  // namespace qirv::vpn::in_process
