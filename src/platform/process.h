#pragma once
// Starting system programs (route, netsh, ip, nft, tasklist, ...) as child
// processes: an argument vector and never a shell, output captured, the wait
// bounded so that a hung program can never hold the engine.
//
// System programs are started by absolute path, never through the program
// search path: on Windows from %SystemRoot%\System32, on Linux from the
// system directories only (see system_program).
//
// Calls are blocking: they hold the calling thread (the engine's connect
// task or the blocking pool) until the program has exited or been ended.
// On Linux a program does not outlive this process: it is killed when this
// process ends, however it ends, so nothing of ours changes the system once
// its owner is gone. The kernel ties such a program to the thread that
// forked it, not to the process, so every program is forked on one thread
// of the platform layer that lives as long as the process: whichever thread
// calls run, and however soon it ends, the program ends with the process.

#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::platform {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds DEFAULT_PROCESS_TIMEOUT = 15s;

struct ProcessCommand {
    // Absolute path of the program (see system_program).
    std::filesystem::path program;
    std::vector<std::string> args;
    // The program's standard input, whole before the program starts (Linux:
    // a sealed memory file; Windows: a temporary file of this process's
    // alone), so it never reads a line cut short. Without it the program's
    // standard input is empty.
    std::optional<std::string> stdin_text;
    // After this the program is ended and the run fails with a time-out text.
    std::chrono::milliseconds timeout = DEFAULT_PROCESS_TIMEOUT;
};

struct ProcessOutput {
    // The exit code as the OS reports it (Windows: the 32-bit DWORD; Linux:
    // the exit status, or 128 + signal number when a signal ended it).
    std::uint32_t exit_code = 0;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// "exit code: 1", or "exit code: 0xc0000005" when the code's top bit is set.
std::string exit_status_text(std::uint32_t exit_code);

// The program's file name and the arguments joined by single blanks, for log
// and error texts ("netsh interface ipv4 show interfaces").
std::string command_line_text(const ProcessCommand& command);

// Runs programs. Tests replace it with a fake that records commands and
// answers canned output.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // The finished program's output whatever its exit code; an error when it
    // could not be started ("failed to start `...`: <os text>") or ran past its
    // time-out ("`...` timed out after N ms"; the program is ended first).
    virtual Result<ProcessOutput> run(const ProcessCommand& command) = 0;
};

// The runner that starts real processes.
std::shared_ptr<ProcessRunner> system_process_runner();

// The absolute path of a system program by its bare name ("route", "netsh",
// "ip", "nft"): Windows %SystemRoot%\System32\<name>.exe; Linux the first of
// /usr/sbin, /sbin, /usr/bin, /bin that holds an executable file of that name.
// Never the program search path.
Result<std::filesystem::path> system_program(std::string_view name);

// The file this process runs: Linux /proc/self/exe, Windows the path
// GetModuleFileNameW gives for it.
Result<std::filesystem::path> running_program();

}  // namespace qirv::platform
