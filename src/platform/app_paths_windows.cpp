#include "platform/app_paths.h"

#include <windows.h>
// initguid makes knownfolders.h define the folder GUIDs here rather than
// expect them from a separate GUID library.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace qirv::platform {
namespace {

class RoamingAppPaths final : public AppPaths {
public:
    Result<std::filesystem::path> app_data_dir() const override {
        PWSTR folder = nullptr;
        HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
        if (FAILED(hr) || !folder) {
            if (folder) ::CoTaskMemFree(folder);
            return err("unknown path");
        }
        std::filesystem::path dir(folder);
        ::CoTaskMemFree(folder);
        return dir / APP_IDENTIFIER;
    }
};

}  // namespace

std::shared_ptr<const AppPaths> system_app_paths() { return std::make_shared<RoamingAppPaths>(); }

}  // namespace qirv::platform
