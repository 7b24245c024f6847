#pragma once
// The owner of a Win32 handle and the text of the last Win32 failure, for
// every Windows file. Windows only.

#include "platform/files.h"

#include <windows.h>

#include <type_traits>
#include <utility>

namespace qirv::platform {

// GetLastError() in os_error_text's words; read it before another call can
// change it.
inline Error last_os_error() { return err(os_error_text(static_cast<int>(::GetLastError()))); }

// Owns one handle and closes it once with `Close`: CloseHandle for kernel
// objects, the kind's own function for the others (LocalFree, FreeLibrary,
// DeleteObject, ...). Null is none; for a HANDLE INVALID_HANDLE_VALUE is none
// as well, as some calls answer that on failure.
template <class T, auto Close = &::CloseHandle>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T handle) noexcept : h_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    explicit operator bool() const noexcept { return owns(h_); }
    T get() const noexcept { return h_; }
    T release() noexcept { return std::exchange(h_, T{}); }
    void reset(T handle = T{}) noexcept {
        if (const T old = std::exchange(h_, handle); owns(old)) (void)Close(old);
    }
    // For a call that hands the new handle back through a pointer.
    T* out() noexcept {
        reset();
        return &h_;
    }

private:
    static bool owns(T h) noexcept {
        if constexpr (std::is_same_v<T, HANDLE>) return h != nullptr && h != INVALID_HANDLE_VALUE;
        return h != T{};
    }

    T h_{};
};

}  // namespace qirv::platform
