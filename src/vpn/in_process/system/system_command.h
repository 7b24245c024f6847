#pragma once
// System programs (route, netsh, ip) as the engine starts them: by
// name through one runner, a failure logged as a warning and the sequence
// going on. Tests give a fake runner and a fixed program directory.

#include "core/log.h"
#include "core/result.h"
#include "platform/process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

class CrashRecord;

// Asked by a bring-up between two system commands: why it must stop (its
// deadline has passed, it was cancelled), or nothing to go on.
using HaltCheck = std::function<std::optional<Error>()>;

// What the engine reaches the system through: its programs, its clock and
// devices, and the record each change is written to first.
struct SystemAccess {
    std::shared_ptr<platform::ProcessRunner> runner;
    // The absolute path of a system program by its bare name.
    std::function<Result<std::filesystem::path>(std::string_view)> program;
    // Blocks the calling thread.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Where each change's undo is recorded for a crash; none in tests.
    std::shared_ptr<CrashRecord> record;
    // Whether the named device reports up now; null where the system cannot
    // say (the routing step then pauses for a fixed time).
    std::function<bool(std::string_view device)> device_up;
    // Whether a device of that name exists now; null where the system
    // cannot say (routes through a device are then always removed).
    std::function<bool(std::string_view device)> device_exists;
};

// The system's runner, platform::system_program, a real sleep and the
// process's crash record.
SystemAccess system_access();

// Runs a system program by name with the default time-out. A non-zero exit
// logs "<tag>`<name> <args>` exited <status>: <stderr>" at warn level, a
// program that could not be started or timed out logs "<tag><error>"; either
// way the output or the error is handed back.
Result<platform::ProcessOutput> run_system_command(const SystemAccess& access, const log::Target& log,
                                                   std::string_view tag, std::string_view name,
                                                   std::vector<std::string> args,
                                                   std::optional<std::string> input = std::nullopt);

// True when the program ran and exited with code 0.
bool succeeded(const Result<platform::ProcessOutput>& r);

// True when the program exited with code 0; otherwise logs
// "<tag>`<name> <args>` exited <status>: <stderr>" at warn level.
bool exited_ok(const log::Target& log, std::string_view tag, std::string_view name,
               const std::vector<std::string>& args, const platform::ProcessOutput& out);

}  // namespace qirv::vpn::in_process
