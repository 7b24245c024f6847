#pragma once
// Whether a process has ended: no such process, or a zombie that its parent
// (or init, on a busy machine) has not reaped yet. Read without a stream: a
// process reaped while its stat is read answers ESRCH, and a stream throws.

#include "platform/files.h"

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace qirv::testing {

inline bool process_ended(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0) return true;
    const auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace qirv::testing
