#pragma once
// Startup information that hands a program its three standard handles and
// lets it inherit no other handle: a program started at the same time must
// not inherit our pipe ends and hold them open. Windows only.

#include "core/result.h"

#include <windows.h>

#include <array>
#include <vector>

namespace qirv::platform::detail {

// For CreateProcess with EXTENDED_STARTUPINFO_PRESENT and handles inherited.
// It stays where it was made: the attribute list points at its handles.
class StandardHandlesOnly {
public:
    StandardHandlesOnly() = default;
    StandardHandlesOnly(const StandardHandlesOnly&) = delete;
    StandardHandlesOnly& operator=(const StandardHandlesOnly&) = delete;
    ~StandardHandlesOnly();

    // Fails with the system's text.
    Result<void> set(HANDLE in, HANDLE out, HANDLE error);
    STARTUPINFOW* info() { return &si_.StartupInfo; }

private:
    std::array<HANDLE, 3> handles_{};
    std::vector<unsigned char> attr_buf_;
    LPPROC_THREAD_ATTRIBUTE_LIST attrs_ = nullptr;
    STARTUPINFOEXW si_{};
};

}  // namespace qirv::platform::detail
