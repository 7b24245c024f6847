#pragma once
// The one way this process starts a program on Linux: the runner's system
// programs (process.h) and the long-running children (child.h) alike.

#include "core/result.h"
#include "platform/child.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::platform::detail {

// What differs between the starts.
struct ExecRequest {
    std::string_view program;
    std::span<const std::string> args;  // after the program's own name
    // The whole environment, "NAME=value" each; null: this process's.
    const std::vector<std::string>* environment = nullptr;
    // The program's standard descriptors; an input of -1 is the null device.
    int in = -1;
    int out = -1;
    int err = -1;
    std::string_view working_dir;  // empty: the calling thread's
    // Run as that account (see ChildCommand::Confined); only root may ask.
    std::optional<ChildCommand::Confined> confined;
    // Killed (SIGKILL) when this process ends, however it ends.
    bool dies_with_us = false;
};

// Forks on the launcher thread, a thread that lives as long as this process,
// and executes the program in a process group of its own, with its three
// standard descriptors and none other, the signals at their defaults, in
// the network and mount namespaces and working folder of the calling thread
// (as if that thread had forked). The pid, or what failed: "confine
// (<step>): <os text>" for a step of a confined start, the system's text for
// the exec and any other.
Result<pid_t> exec_child(const ExecRequest& request);

// The exit code of a wait status: the exit status, or 128 + the signal.
std::uint32_t exit_code_of(int status);

}  // namespace qirv::platform::detail
