/*
 * Keeps launch at login as one XDG desktop entry, whose presence in the autostart folder is the
 * whole state. Turning it on writes the entry, turning it off removes it, and the query looks only
 * for the file, so its content is not compared with the current program path.
 */
#include "app/autostart.h"

#include "platform/files.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qirv::app {
namespace {

class XdgAutostart final : public AutostartManager {
public:
    XdgAutostart(std::filesystem::path program, std::string name, std::filesystem::path folder)
        : program_(std::move(program)), name_(std::move(name)), folder_(std::move(folder)) {}

    Result<bool> is_enabled() override {
        QIRV_TRY(auto file, entry_file());
        return platform::path_exists(file);
    }
    Result<void> enable() override {
        QIRV_TRY(auto file, entry_file());
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return err(platform::os_error_text(ec.value()));
        if (program_.empty()) return err("could not find the program's path");
        return platform::write_file_atomic(file, desktop_entry(program_.string()));
    }
    Result<void> disable() override {
        QIRV_TRY(auto file, entry_file());
        // An entry that is already gone counts as success, so switching off twice gives no error.
        if (!platform::path_exists(file)) return ok();
        return platform::remove_file(file);
    }

private:
    Result<std::filesystem::path> entry_file() const {
        std::filesystem::path folder = folder_;
        // An empty folder means the user's own autostart folder, looked up again on each call; a
        // lookup error goes back to the caller.
        if (folder.empty()) {
            QIRV_TRY(folder, autostart_dir());
        }
        return folder / (name_ + ".desktop");
    }

    std::filesystem::path program_;
    std::string name_;
    std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<AutostartManager> autostart_for(std::filesystem::path program, std::string name,
                                                std::filesystem::path folder) {
    return std::make_shared<XdgAutostart>(std::move(program), std::move(name), std::move(folder));
}

std::shared_ptr<AutostartManager> system_autostart() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives an empty path, which enable() refuses.
    return autostart_for(ec ? std::filesystem::path() : exe);
}

}  // namespace qirv::app
