#include "app/autostart.h"

#include <cstdlib>

namespace qirv::app {

std::wstring run_key_value(const std::wstring& program_path) { return L"\"" + program_path + L"\""; }

std::string desktop_exec_argument(const std::string& path) {
    bool needs_quotes = path.empty();
    for (char c : path)
        if (std::string_view(" \t\n\r\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs_quotes = true;
    std::string out = needs_quotes ? "\"" : "";
    for (char c : path) {
        // Inside quotes the format reserves these four; the backslash is
        // escaped once more because string values unescape it first.
        if (needs_quotes && (c == '"' || c == '`' || c == '$')) out += "\\\\";
        if (needs_quotes && c == '\\') out += "\\\\\\";
        // A line break would end the key and start another one.
        if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            continue;
        }
        // A percent sign would start a field code.
        if (c == '%') out += '%';
        out += c;
    }
    return needs_quotes ? out + "\"" : out;
}

std::string desktop_entry(const std::string& program_path) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + std::string(AUTOSTART_NAME) + "\n"
           "Comment=" + std::string(AUTOSTART_NAME) + " startup script\n"
           "Exec=" + desktop_exec_argument(program_path) + "\n"
           "StartupNotify=false\n"
           "Terminal=false\n";
}

Result<std::filesystem::path> autostart_dir() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && std::filesystem::path(config).is_absolute())
        return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    if (!home || !*home) return err("could not find the home folder");
    return std::filesystem::path(home) / ".config" / "autostart";
}

}  // namespace qirv::app
