#include "vpn/in_process/external/external_program.h"

#include "platform/process.h"

#include <windows.h>

namespace qirv::vpn::in_process {
namespace {

// A folder the system names, through a call that fills a buffer.
std::filesystem::path system_folder(UINT (WINAPI* get)(LPWSTR, UINT), const wchar_t* otherwise) {
    wchar_t buffer[MAX_PATH + 1];
    const UINT n = get(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return otherwise;
    return std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace

std::vector<std::filesystem::path> program_candidates(const ChildProgram& program) {
    const std::wstring exe = std::filesystem::path(std::string(program.image_name)).wstring() + L".exe";
    // OpenVPN installs under bin\, OpenConnect in its folder itself.
    const std::wstring sub = program.tag == OPENVPN_PROGRAM.tag ? L"OpenVPN\\bin" : L"OpenConnect";
    std::vector<std::filesystem::path> out;
    if (auto own = platform::running_program()) out.push_back(own->parent_path() / exe);
    out.push_back(std::filesystem::path(L"C:\\Program Files") / sub / exe);
    out.push_back(std::filesystem::path(L"C:\\Program Files (x86)") / sub / exe);
    return out;
}

std::vector<std::pair<std::string, std::string>> program_environment(
    const std::optional<std::filesystem::path>& temp) {
    // SystemRoot: Winsock and the programs' own look-ups of system tools
    // need it.
    const auto windows = system_folder(::GetSystemWindowsDirectoryW, L"C:\\Windows");
    const auto system = system_folder(::GetSystemDirectoryW, L"C:\\Windows\\System32");
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", path_text(system) + ";" + path_text(windows) + ";" + path_text(system / L"Wbem")},
        {"SystemRoot", path_text(windows)},
    };
    if (temp) {
        env.emplace_back("TEMP", path_text(*temp));
        env.emplace_back("TMP", path_text(*temp));
    }
    return env;
}

}  // namespace qirv::vpn::in_process
