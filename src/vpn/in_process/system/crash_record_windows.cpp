/*
 * Gives an empty list, so Windows has no start-up sweep commands.
 */
#include "vpn/in_process/system/crash_record.h"

namespace qirv::vpn::in_process {

std::vector<RecordedCommand> start_up_sweep() { return {}; }

}  // namespace qirv::vpn::in_process
