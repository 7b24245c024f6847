#include "vpn/in_process/external/external_program.h"

#include <windows.h>

namespace qirv::vpn::in_process {
namespace {

std::filesystem::path own_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) return std::filesystem::path(path.substr(0, n)).parent_path();
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::vector<std::filesystem::path> program_candidates(const ChildProgram& program) {
    const std::wstring exe = std::filesystem::path(std::string(program.image_name)).wstring() + L".exe";
    // OpenVPN installs under bin\, OpenConnect in its folder itself.
    const std::wstring sub = program.tag == OPENVPN_PROGRAM.tag ? L"OpenVPN\\bin" : L"OpenConnect";
    std::vector<std::filesystem::path> out;
    if (auto dir = own_folder(); !dir.empty()) out.push_back(dir / exe);
    out.push_back(std::filesystem::path(L"C:\\Program Files") / sub / exe);
    out.push_back(std::filesystem::path(L"C:\\Program Files (x86)") / sub / exe);
    return out;
}

}  // namespace qirv::vpn::in_process
