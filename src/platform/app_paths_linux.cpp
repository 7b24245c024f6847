/*
 * Works out the per-user data folder from the environment anew on each call, with the password
 * database as fallback for the home directory.
 */
#include "platform/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qirv::platform {
namespace {

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // Holds the strings that pw points into, so the path is copied out before return; 16384 serves
    // when sysconf gives -1.
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd pw;
    struct passwd* found = nullptr;
    // A uid without an entry also yields 0, but leaves found null.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

class XdgAppPaths final : public AppPaths {
public:
    Result<std::filesystem::path> app_data_dir() const override {
        // The XDG base-directory rules ignore relative values.
        if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
            return std::filesystem::path(xdg) / APP_IDENTIFIER;
        std::filesystem::path home = home_dir();
        // A relative HOME such as "data" is refused here, without trying the password database.
        if (home.empty() || !home.is_absolute()) return err("unknown path");
        return home / ".local" / "share" / APP_IDENTIFIER;
    }
};

}  // namespace

std::shared_ptr<const AppPaths> system_app_paths() { return std::make_shared<XdgAppPaths>(); }

}  // namespace qirv::platform
