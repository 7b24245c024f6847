#include "platform/state_dir.h"

#include "platform/env.h"
#include "platform/files.h"
#include "platform/win32.h"

#include <windows.h>
#include <sddl.h>
// clang-format off
#include <initguid.h>
#include <knownfolders.h>
// clang-format on
#include <shlobj.h>

namespace qirv::platform {
namespace {

// Protected: nothing inherited from ProgramData, whose default list lets
// every user create files.
constexpr wchar_t kStateDirSddl[] = L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

std::filesystem::path program_data() {
    PWSTR raw = nullptr;
    std::filesystem::path out = L"C:\\ProgramData";
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw))) out = raw;
    ::CoTaskMemFree(raw);
    return out;
}

}  // namespace

std::filesystem::path state_dir_path() {
    if (auto v = env_unicode(STATE_DIR_ENV); v && !v->empty())
        return std::filesystem::path(std::u8string(v->begin(), v->end()));
    return program_data() / L"QirvVPN" / L"qirvvpnd";
}

namespace {

// Makes `dir` when missing with the protected list, or gives an existing
// real folder that list again.
Result<std::filesystem::path> ensure_protected_folder(const std::filesystem::path& dir) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateDirSddl, SDDL_REVISION_1, &sd, nullptr))
        return last_os_error();
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    Result<std::filesystem::path> out = dir;
    if (!::CreateDirectoryW(dir.c_str(), &sa)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_ALREADY_EXISTS) {
            out = err(os_error_text(static_cast<int>(e)));
        } else {
            const DWORD attrs = ::GetFileAttributesW(dir.c_str());
            if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
                (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
                out = err(dir.string() + " is not a folder of ours");
            } else {
                // An existing folder gets our list again, whoever made it.
                PACL dacl = nullptr;
                BOOL present = FALSE, defaulted = FALSE;
                if (::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
                    !::SetFileSecurityW(dir.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                        sd))
                    out = last_os_error();
            }
        }
    }
    ::LocalFree(sd);
    return out;
}

}  // namespace

Result<std::filesystem::path> ensure_state_dir() {
    const auto dir = state_dir_path();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    return ensure_protected_folder(dir);
}

Result<std::filesystem::path> ensure_state_subdir(std::string_view name) {
    QIRV_TRY(auto dir, ensure_state_dir());
    return ensure_protected_folder(dir / std::filesystem::path(std::u8string(name.begin(), name.end())));
}

Result<void> remove_state_dir() {
    const auto dir = state_dir_path();
    if (!path_exists(dir)) return ok();
    QIRV_TRY_VOID(remove_tree(dir));
    // Ours alone at its default place; elsewhere (QIRVVPN_STATE_DIR) the
    // folder above belongs to whoever chose it.
    if (auto v = env_unicode(STATE_DIR_ENV); !v || v->empty()) (void)::RemoveDirectoryW(dir.parent_path().c_str());
    return ok();
}

}  // namespace qirv::platform
