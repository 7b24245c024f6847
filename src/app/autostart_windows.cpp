/*
 * Keeps launch at login as one value under the current user's Run key. Each operation opens the
 * key with only the access it needs, closes it before looking at the outcome, and turns a registry
 * status into an error text. A missing key or value means "not enabled" and is no error.
 */
#include "app/autostart.h"

#include "platform/files.h"

#include <windows.h>

namespace qirv::app {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";


Error registry_error(LSTATUS status) { return err(platform::os_error_text(static_cast<int>(status))); }

class RunKeyAutostart final : public AutostartManager {
public:
    // Widens the name character by character, which holds only for ASCII.
    RunKeyAutostart(std::filesystem::path program, std::string name)
        : program_(std::move(program)), name_(name.begin(), name.end()) {}

    Result<bool> is_enabled() override {
        HKEY key = nullptr;
        LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key);
        if (s == ERROR_FILE_NOT_FOUND) return false;
        if (s != ERROR_SUCCESS) return registry_error(s);
        // With no type or data buffers the query tells only whether the value exists.
        s = RegQueryValueExW(key, name_.c_str(), nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        if (s == ERROR_FILE_NOT_FOUND) return false;
        if (s != ERROR_SUCCESS) return registry_error(s);
        return true;
    }
    Result<void> enable() override {
        if (program_.empty()) return err("could not find the program's path");
        HKEY key = nullptr;
        LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (s != ERROR_SUCCESS) return registry_error(s);
        std::wstring data = run_key_value(program_.wstring());
        // The size is in bytes and includes the terminating null: C:\a.exe has 8 characters, 10
        // with its quotes, 11 with the null, so 22 bytes.
        s = RegSetValueExW(key, name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        if (s != ERROR_SUCCESS) return registry_error(s);
        return ok();
    }
    Result<void> disable() override {
        HKEY key = nullptr;
        LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
        if (s == ERROR_FILE_NOT_FOUND) return ok();
        if (s != ERROR_SUCCESS) return registry_error(s);
        s = RegDeleteValueW(key, name_.c_str());
        RegCloseKey(key);
        // A value that is already absent is the wanted end state, so it passes as success.
        if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return registry_error(s);
        return ok();
    }

private:
    std::filesystem::path program_;
    std::wstring name_;  // ASCII
};

}  // namespace

std::shared_ptr<AutostartManager> autostart_for(std::filesystem::path program, std::string name,
                                                std::filesystem::path) {
    return std::make_shared<RunKeyAutostart>(std::move(program), std::move(name));
}

std::shared_ptr<AutostartManager> system_autostart() {
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // Zero means the call failed and a full buffer means the path was cut off; both leave an empty
    // path, which enable() refuses.
    buffer.resize(n > 0 && n < buffer.size() ? n : 0);
    return autostart_for(std::filesystem::path(buffer));
}

}  // namespace qirv::app
