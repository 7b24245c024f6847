/*
 * Builds two ip commands, one per address family, that flush from all routing tables the routes
 * tagged with LINUX_ROUTE_PROTO.
 */
#include "vpn/in_process/system/crash_record.h"

#include "vpn/in_process/system/routing.h"

namespace qirv::vpn::in_process {

std::vector<RecordedCommand> start_up_sweep() {
    std::vector<RecordedCommand> out;
    for (const char* family : {"-4", "-6"})
        out.push_back({"ip", {family, "route", "flush", "table", "all", "proto", std::string(LINUX_ROUTE_PROTO)}, {}});
    return out;
}

}  // namespace qirv::vpn::in_process
