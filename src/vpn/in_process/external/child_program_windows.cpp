#include "vpn/in_process/external/child_program.h"

#include <windows.h>

namespace qirv::vpn::in_process {

std::filesystem::path temp_folder() {
    // GetTempPath2W (Windows 11, Server 2022) gives SYSTEM its own folder;
    // older systems only have GetTempPathW.
    using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
    static const auto get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buffer) : ::GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp\\");
    return std::filesystem::path(std::wstring(buffer, n));
}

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
