#include "platform/env.h"

#include <windows.h>

#include <string>

namespace qirv::platform {

std::optional<std::string> env_unicode(const char* name) {
    std::wstring wname(name, name + std::char_traits<char>::length(name));
    // An empty value reads as length 0 too; only the error code tells it
    // apart from an unset variable.
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n >= size) return std::nullopt;  // changed in between
    value.resize(n);
    if (value.empty()) return std::string();
    int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;  // unpaired surrogates: not Unicode
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), out.data(),
                          bytes, nullptr, nullptr);
    return out;
}

}  // namespace qirv::platform
