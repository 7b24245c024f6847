#pragma once
// Where the application keeps its per-user data. The store and other modules
// ask this interface rather than the OS, so tests can point them at a
// temporary folder.

#include "core/result.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace qirv::platform {

// The application identifier; the per-user data folder is named after it.
inline constexpr std::string_view APP_IDENTIFIER = "com.qirv.app";

class AppPaths {
public:
    virtual ~AppPaths() = default;
    // The application-data folder (not created here), or "unknown path" when
    // the user's data folder cannot be resolved.
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
};

// Windows: FOLDERID_RoamingAppData joined with the identifier.
// Linux: $XDG_DATA_HOME (else ~/.local/share) joined with the identifier.
std::shared_ptr<const AppPaths> system_app_paths();

// A fixed folder, for tests and for callers that already know it.
class FixedAppPaths final : public AppPaths {
public:
    explicit FixedAppPaths(std::filesystem::path dir) : dir_(std::move(dir)) {}
    Result<std::filesystem::path> app_data_dir() const override { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace qirv::platform
