#pragma once
// UTF-8 and the UTF-16 of Windows' wide-character calls. Windows only.

#include <string>
#include <string_view>

namespace qirv::platform {

// Invalid input becomes U+FFFD.
std::wstring to_utf16(std::string_view text);
std::string from_utf16(std::wstring_view text);

}  // namespace qirv::platform
