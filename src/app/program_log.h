#pragma once
// Where the window program's records go. Windows: a file in the user's
// application data folder, since a window program started from the Start
// menu has no standard error. Linux: standard error.

#include <cstddef>
#include <string_view>

namespace qirv::app {

inline constexpr std::string_view CLIENT_LOG_FILE = "qirv.log";
inline constexpr std::size_t CLIENT_LOG_MAX_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t CLIENT_LOG_KEPT = 3;

// After log::init(): sends the records to the program's own file where it
// has one; when that file cannot be opened they stay where they were.
void log_to_program_file();

}  // namespace qirv::app
