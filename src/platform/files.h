#pragma once
// Module platform: the thin OS layer: files, application and state folders,
// environment, processes and child programs, TUN devices, UDP sockets, UTF-16;
// one file per OS beside each portable interface. Only core, text, runtime
// (its wait queue) and the OS; it knows nothing of VPN records, tunnels, the
// store or the API.
//
// File operations whose failures read as the OS's own message followed by
// " (os error N)", the form in which file errors reach the user interface.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qirv::platform {

// "No such file or directory (os error 2)" for an errno (Linux) or a Win32
// error code (Windows).
std::string os_error_text(int code);

// True when the path's metadata can be read.
bool path_exists(const std::filesystem::path& path);

Result<std::string> read_file(const std::filesystem::path& path);

// Reads a file that must be a regular one of at most `max_size` bytes, for
// files whose place another user or program could have taken. A link is not
// followed and opening never waits (a FIFO or device is refused, not read).
// Failures read as OS texts: Linux ELOOP for a link, EINVAL for anything but a
// regular file, EFBIG for one too large; Windows ERROR_CANT_ACCESS_FILE and
// ERROR_FILE_TOO_LARGE.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size);

// Creates the folder and its missing parents; on Linux new folders get mode
// 0700, as they hold per-user secrets.
Result<void> create_directories(const std::filesystem::path& dir);

// Linux: chmod 0700. Windows: nothing (the per-user folders carry the
// user's own ACL).
Result<void> restrict_to_owner(const std::filesystem::path& dir);

// Linux: when `path` (a folder or a regular file; a link is left alone)
// belongs to this user and grants anything to group or others, sets it to
// 0700 or 0600 and answers true. Windows: nothing, false.
Result<bool> tighten_to_owner(const std::filesystem::path& path);

Result<void> remove_file(const std::filesystem::path& path);

// Deletes the folder `dir` and everything in it, never following a link:
// a link inside is deleted itself, also one that another account swaps in
// for a folder while the removal runs (Linux: every step relative to a
// descriptor of the folder it opened, O_NOFOLLOW; Windows: reparse points
// are not entered). `dir` itself must be a real folder, else an error
// (Linux ELOOP or ENOTDIR, Windows ERROR_DIRECTORY). Folders deeper than 64
// are not entered and the removal fails there.
Result<void> remove_tree(const std::filesystem::path& dir);

// Moves `from` over `to`, replacing it.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

struct AtomicWriteOptions {
    // Runs after the temporary file is written and flushed, just before it
    // replaces the target; an error stops the write there and leaves the
    // temporary file behind, as a crash at that point would. For tests.
    std::function<Result<void>(const std::filesystem::path& temp)> before_replace;
};

// Writes `bytes` to a new temporary file beside `target` (Linux: mode 0600),
// flushes it to disk and renames it over `target`, so readers and crashes
// see either the old content or the new, never a part.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options = {});

// Writes over `path`'s own bytes and cuts it to their length, for a file
// that cannot be renamed over (a bind-mounted resolv.conf). Windows, where
// none is bind-mounted, writes it as write_file_atomic does.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// The name prefix of temporary files that write_file_atomic makes for `target`.
// The rest of the name is "<process id>-<counter>".
std::string temp_file_prefix(const std::filesystem::path& target);

// Deletes the temporary files that interrupted write_file_atomic calls left
// beside `target`: those of processes that no longer run, and those of this
// process, so the caller must make sure that no write of its own to `target`
// is under way. Answers how many it deleted; failures are skipped.
std::size_t remove_stale_temp_files(const std::filesystem::path& target);

// An exclusive advisory lock on a file, held until the object is dropped.
// Linux: flock; Windows: LockFileEx. Other processes that ask for it wait.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, invalid)) {}
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, invalid);
        }
        return *this;
    }
    ~FileLock() { release(); }

    bool held() const { return handle_ != invalid; }

private:
    friend Result<FileLock> lock_file(const std::filesystem::path& path);
    friend Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);
    static constexpr std::intptr_t invalid = -1;  // also INVALID_HANDLE_VALUE
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    void release() noexcept;

    std::intptr_t handle_ = invalid;
};

// Opens `path` (created when missing: Linux mode 0600; a link is not
// followed) and waits for its lock.
Result<FileLock> lock_file(const std::filesystem::path& path);

// The same without waiting: nothing when another process holds the lock.
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

}  // namespace qirv::platform
