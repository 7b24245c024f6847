/*
 * Supplies the Windows process tools, which run tasklist and taskkill from the system directory.
 */
#include "vpn/in_process/external/orphan.h"

#include <windows.h>

namespace qirv::vpn::in_process {

std::shared_ptr<ProcessTools> system_process_tools() {
    wchar_t dir[MAX_PATH + 1];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH + 1);
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small;
    // in both cases dir holds no usable path.
    std::filesystem::path system_dir =
        n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(dir, n)) : std::filesystem::path(L"C:\\Windows\\System32");
    return tasklist_process_tools(platform::system_process_runner(), std::move(system_dir));
}

}  // namespace qirv::vpn::in_process
