#include "vpn/in_process/child_program.h"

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

}  // namespace qirv::vpn::in_process
