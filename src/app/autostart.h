#pragma once
// Launch at login. Windows: a value under the user's
// Software\Microsoft\Windows\CurrentVersion\Run key holding the quoted program
// path. Linux: an XDG autostart entry whose Exec= is the program's path.

#include "core/result.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qirv::app {

class AutostartManager {
public:
    virtual ~AutostartManager() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
};

// The name of the registration (the Run value, the .desktop file's stem).
inline constexpr std::string_view AUTOSTART_NAME = "qirv";

// The Run value's data: the path in double quotes, so a path with blanks
// starts the right program.
std::wstring run_key_value(const std::wstring& program_path);

// The autostart entry for a program path.
std::string desktop_entry(const std::string& program_path);
// A path as one Exec= argument: quoted, with the characters the desktop entry
// format reserves escaped, when it needs quoting at all.
std::string desktop_exec_argument(const std::string& program_path);

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
Result<std::filesystem::path> autostart_dir();

// The manager of this platform for the running program.
std::shared_ptr<AutostartManager> system_autostart();

// The same for a given program path under a given name and, on Linux, in a
// given autostart folder (tests use their own).
std::shared_ptr<AutostartManager> autostart_for(std::filesystem::path program,
                                                std::string name = std::string(AUTOSTART_NAME),
                                                std::filesystem::path folder = {});

}  // namespace qirv::app
