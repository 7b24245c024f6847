/*
 * Answers process-id questions through the detail helpers.
 */
#include "platform/child.h"

#include "platform/files_internal.h"

namespace qirv::platform {

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(detail::current_process_id()); }

// Id 0 gives false without reaching process_gone.
bool process_running(std::uint32_t pid) { return pid != 0 && !detail::process_gone(pid); }

}  // namespace qirv::platform
