/*
 * Gets a process's start time on Linux by parsing its /proc stat line.
 */
#include "vpn/in_process/external/child_program.h"

#include "platform/files.h"

namespace qirv::vpn::in_process {

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    // Zero, the default in PidRecord, names no process.
    if (pid == 0) return std::nullopt;
    auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    return start_time_from_stat(*stat);
}

}  // namespace qirv::vpn::in_process
