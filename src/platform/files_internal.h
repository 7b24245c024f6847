#pragma once
// What the portable part of the file operations asks of each system.

#include <cstdint>

namespace qirv::platform::detail {

std::uint64_t current_process_id();

// True when no process with this id runs (one that runs for another user counts as running).
bool process_gone(std::uint64_t pid);

}  // namespace qirv::platform::detail
