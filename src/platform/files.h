#pragma once
// File operations whose failures read as the OS's own message followed by
// " (os error N)", the form in which file errors reach the user interface.

#include "core/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qirv::platform {

// "No such file or directory (os error 2)" for an errno (Linux) or a Win32
// error code (Windows).
std::string os_error_text(int code);

// True when the path's metadata can be read.
bool path_exists(const std::filesystem::path& path);

Result<std::string> read_file(const std::filesystem::path& path);

// Creates the folder and its missing parents; on Linux new folders get mode
// 0700, as they hold per-user secrets.
Result<void> create_directories(const std::filesystem::path& dir);

// Linux: chmod 0700. Windows: nothing (the per-user folders carry the
// user's own ACL).
Result<void> restrict_to_owner(const std::filesystem::path& dir);

Result<void> remove_file(const std::filesystem::path& path);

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

// The name prefix of temporary files that write_file_atomic makes for `target`.
std::string temp_file_prefix(const std::filesystem::path& target);

}  // namespace qirv::platform
