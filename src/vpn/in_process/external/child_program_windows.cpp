#include "vpn/in_process/external/child_program.h"

#include <windows.h>

namespace qirv::vpn::in_process {

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    DWORD code = 0;
    // A process that has ended keeps its times while a handle is open.
    const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    const bool known = ::GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
    ::CloseHandle(h);
    if (!running || !known) return std::nullopt;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace qirv::vpn::in_process
