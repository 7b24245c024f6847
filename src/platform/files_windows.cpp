/*
 * Reads, writes, replaces, deletes and locks files through Win32 calls, turning a failure into an
 * error that carries the system's text and code. A write goes to a new temporary file beside its
 * target, is flushed and closed, then renamed over the target; that rename and rename_file share
 * one retry loop. Deleting a tree works from the innermost entries outwards and does not follow
 * links. Locks travel as a raw handle that passes from the opening helper to FileLock, which
 * unlocks and closes it. Because errors are taken from the thread's last-error value, the order of
 * calls after a failure matters.
 */
#include "platform/files.h"

#include "platform/files_internal.h"
#include "platform/utf16.h"
#include "platform/win32.h"

#include <windows.h>

#include <atomic>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace qirv::platform {
namespace {

// Another process (a second instance, a virus scanner, the search indexer)
// may hold the old file open for a moment, which makes the replacement fail
// with access denied or a sharing violation; such holds are short.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Tries at most ten moves with nine pauses of 20 ms between them, so a stubborn hold costs
    // about 180 ms of sleep. On false the last error is still the one from the final move, which
    // the callers read.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD e = ::GetLastError();
        if (attempt == 9 || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION)) return false;
        ::Sleep(20);
        ::SetLastError(e);
    }
}

}  // namespace

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores its
    // address in `buffer`, hence the cast of a pointer to the pointer and the LocalFree below.
    // Inserts are ignored because a message with placeholders such as %1 would otherwise need
    // arguments that are not passed.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        // System messages end in "\r\n".
        while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' '))
            --length;
        text = from_utf16(std::wstring_view(buffer, length));
    } else {
        text = "Unknown error";
    }
    if (buffer) ::LocalFree(buffer);
    return text + " (os error " + std::to_string(code) + ")";
}

// False for any failure, not only for a missing file. A link is looked at itself, so one whose
// target is gone still counts as existing.
bool path_exists(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

namespace {

// The rest of the file; ERROR_FILE_TOO_LARGE once it passes `max_size` (a file may grow while it is read).
Result<std::string> read_to_end(HANDLE file, std::size_t max_size) {
    std::string out;
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) return last_os_error();
        if (n == 0) break;
        // `out` is at most `max_size` long here, so the subtraction cannot wrap. With a limit of
        // 20000, a first read of 16384 leaves 3616: a second read of 3616 still fits, one of 3617
        // is refused.
        if (n > max_size - out.size()) return err(os_error_text(ERROR_FILE_TOO_LARGE));
        out.append(buf, n);
    }
    return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    // Share delete: a writer may rename a new store over this file meanwhile.
    UniqueHandle<HANDLE> file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return last_os_error();
    // The largest size_t stands for no limit.
    return read_to_end(file.get(), std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size) {
    // The reparse point itself is opened, never what it leads to.
    UniqueHandle<HANDLE> file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
    if (!file) return last_os_error();
    BY_HANDLE_FILE_INFORMATION info;
    // The checks ask the open handle, not the path, so they describe the same file that is then
    // read, even if the name is given to another one meanwhile.
    if (!::GetFileInformationByHandle(file.get(), &info)) return last_os_error();
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return err(os_error_text(ERROR_CANT_ACCESS_FILE));
    // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes. The widening
    // has to come before the shift.
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_size) return err(os_error_text(ERROR_FILE_TOO_LARGE));
    return read_to_end(file.get(), max_size);
}

Result<void> create_directories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    // Grows the path one part at a time: C:\a\b gives "C:", "C:\", "C:\a" and "C:\a\b", and only
    // the last two are created. Creating comes first and looking second, so a folder made by
    // another process in between does no harm.
    for (const auto& part : dir) {
        partial /= part;
        // Drive and root parts ("C:", "\") exist or cannot be made.
        if (!partial.has_relative_path()) continue;
        if (::CreateDirectoryW(partial.c_str(), nullptr)) continue;
        // Kept now, since the attribute query below may overwrite the last error.
        DWORD e = ::GetLastError();
        // An existing folder is fine whatever the error says: a share's root
        // (redirected roaming profiles) answers access denied, not "exists".
        DWORD attributes = ::GetFileAttributesW(partial.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        return err(os_error_text(static_cast<int>(e)));
    }
    return ok();
}

Result<void> restrict_to_owner(const std::filesystem::path&) { return ok(); }

Result<bool> tighten_to_owner(const std::filesystem::path&) { return false; }

Result<void> remove_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(path.c_str())) return last_os_error();
    return ok();
}

namespace {

// Bounds the recursion of remove_inside, where every level keeps a search handle and its find
// data. The tree's top folder is level 1; a subfolder met at level 64 is not entered and counts as
// a failure.
constexpr int MAX_TREE_DEPTH = 64;

// Empties the folder; answers 0 or the first error code.
DWORD remove_inside(const std::filesystem::path& dir, int depth) {
    WIN32_FIND_DATAW found{};
    HANDLE find = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // No match at all means an empty folder, as a drive's root can be without "." and ".."
        // entries.
        return e == ERROR_FILE_NOT_FOUND ? 0 : e;
    }
    DWORD failure = 0;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const auto path = dir / found.cFileName;
        const DWORD attrs = found.dwFileAttributes;
        // DeleteFileW refuses a read-only file with access denied, so the attribute goes first. If
        // clearing it fails, the delete below reports the error.
        if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
        bool done;
        // Asked before the plain folder case, because a junction carries both attributes and would
        // otherwise be entered and its target emptied.
        if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link or junction: the link goes, never what it points at.
            done = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
        } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
            const DWORD inner = depth >= MAX_TREE_DEPTH ? ERROR_CANT_RESOLVE_FILENAME : remove_inside(path, depth + 1);
            // Puts the inner error back as the last error, so that the common check below picks it
            // up like that of a failed delete.
            if (inner != 0) ::SetLastError(inner);
            done = inner == 0 && ::RemoveDirectoryW(path.c_str());
        } else {
            done = ::DeleteFileW(path.c_str());
        }
        // Only the first error is kept, and the loop goes on, so one locked file does not stop its
        // siblings from being removed.
        if (!done && failure == 0) failure = ::GetLastError();
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    // The search handle is closed by now; left open, it would keep the folder itself from going
    // away when the caller removes it.
    return failure;
}

}  // namespace

Result<void> remove_tree(const std::filesystem::path& dir) {
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last_os_error();
    // A link given as the top folder is refused, since listing its contents would reach into the
    // folder it points at.
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return err(os_error_text(ERROR_DIRECTORY));
    if (const DWORD e = remove_inside(dir, 1); e != 0) return err(os_error_text(static_cast<int>(e)));
    if (!::RemoveDirectoryW(dir.c_str())) return last_os_error();
    return ok();
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!replace_file(from, to)) return last_os_error();
    return ok();
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
    static std::atomic<unsigned> counter{0};
    // Same folder as the target, hence the same volume: the move is made without
    // MOVEFILE_COPY_ALLOWED and fails across volumes.
    const std::filesystem::path dir = target.parent_path();
    std::filesystem::path temp;
    HANDLE raw = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
        temp = dir / (temp_file_prefix(target) + std::to_string(::GetCurrentProcessId()) + "-" +
                      std::to_string(counter++));
        raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a taken name is worth another number; a missing folder or denied access would fail
        // the same way again.
        if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return last_os_error();
    }
    if (raw == INVALID_HANDLE_VALUE) return last_os_error();
    UniqueHandle<HANDLE> file(raw);

    // The error is built by the caller before this body runs, so the delete cannot change it. The
    // handle is closed first because the file was opened without sharing and could not be deleted
    // while open.
    auto fail = [&](Error e) -> Result<void> {
        file.reset();
        ::DeleteFileW(temp.c_str());
        return e;
    };
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes writes of 1, 1 and 0.5.
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return fail(last_os_error());
        bytes.remove_prefix(written);
    }
    // The data must reach the disk before the rename does, or a power cut could leave the target's
    // name on incomplete contents.
    if (!::FlushFileBuffers(file.get())) return fail(last_os_error());
    if (!::CloseHandle(file.release())) return fail(last_os_error());

    // Runs after the close, so the callback can open the temporary file by its path, and before
    // the target changes.
    if (options.before_replace) QIRV_TRY_VOID(options.before_replace(temp));

    if (!replace_file(temp, target)) return fail(last_os_error());
    return ok();
}

namespace {

// The locked handle; nothing when another process holds the lock
// (LOCKFILE_FAIL_IMMEDIATELY).
Result<std::optional<HANDLE>> lock_with(const std::filesystem::path& path, DWORD flags) {
    // Opening shares everything and creates a missing file, so competitors all get a handle and
    // meet only at LockFileEx.
    HANDLE raw = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return last_os_error();
    UniqueHandle<HANDLE> file(raw);
    if (::GetFileType(raw) != FILE_TYPE_DISK) return err(os_error_text(ERROR_CANT_ACCESS_FILE));
    OVERLAPPED whole{};  // offset 0; the lock covers every byte there could be
    if (!::LockFileEx(raw, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
        if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<HANDLE>();
        return last_os_error();
    }
    (void)file.release();
    return std::optional<HANDLE>(raw);
}

}  // namespace

Result<FileLock> lock_file(const std::filesystem::path& path) {
    QIRV_TRY(auto raw, lock_with(path, LOCKFILE_EXCLUSIVE_LOCK));
    // The optional is filled here: without LOCKFILE_FAIL_IMMEDIATELY the lock call waits for the
    // holder instead of failing.
    return FileLock(reinterpret_cast<std::intptr_t>(*raw));
}

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
    QIRV_TRY(auto raw, lock_with(path, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY));
    if (!raw) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(*raw)));
}

void FileLock::release() noexcept {
    if (handle_ == invalid) return;
    // Marked invalid before the handle is closed, so a second release returns early and does not
    // close a handle value that Windows may have reused.
    HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, invalid));
    // Offset and length must match those given to LockFileEx, as Windows unlocks only an exactly
    // equal range.
    OVERLAPPED whole{};
    ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(h);
}

Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_atomic(path, bytes);
}

namespace detail {

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_gone(std::uint64_t pid) {
    // Windows process ids are 32 bits wide, so a larger number cannot name a process, and the cast
    // below would cut it to some other id.
    if (pid > MAXDWORD) return true;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Other failures, such as access denied, count as still running.
    if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so its exit code
    // has to be asked as well.
    const bool ended = ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    ::CloseHandle(process);
    return ended;
}

}  // namespace detail

}  // namespace qirv::platform
