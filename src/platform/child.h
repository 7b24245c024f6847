#pragma once
// A long-running child program that the runtime supervises: its output read
// as it comes, its end awaited without blocking a worker, its standard input
// written once. Unlike ProcessRunner (process.h), which runs a program to its
// end, a Child lives as long as its holder wants.
//
// The child and every process it starts form one unit: Linux a process group
// of its own, Windows a job object that ends them all when closed. Dropping
// the Child ends that unit if it still runs (kill on drop). On Linux, unlike
// a program of the runner, a child is not ended when this process is killed:
// what a crash leaves is for the next start to end.
//
// Programs start only by absolute path: no search path is consulted. A child
// gets standard input, output and error and no other descriptor (Windows:
// handle) of this process, whatever this process inherited itself.

#include "core/result.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::platform {

struct ChildCommand {
    std::filesystem::path program;  // absolute
    std::vector<std::string> args;
    std::filesystem::path working_dir;  // empty: this process's
    // Set on top of the inherited environment, in this order; with
    // `inherit_env` false, the child's whole environment.
    std::vector<std::pair<std::string, std::string>> env;
    bool inherit_env = true;
    // A pipe for write_stdin_and_close; otherwise the null device.
    bool stdin_pipe = false;
    // Linux, started by root: the program runs as this uid and gid with no
    // other groups, keeping of root's powers only CAP_NET_ADMIN (ambient, so
    // it passes to what it starts) and with no_new_privs set. Windows: unused.
    struct Confined {
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
    };
    std::optional<Confined> confined;
};

// One output stream of a child.
class ChildOutput {
public:
    virtual ~ChildOutput() = default;
    // Some bytes; 0 at the end of the stream; an error text when reading fails.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer) = 0;
};

class Child {
public:
    virtual ~Child() = default;

    virtual std::uint32_t pid() const = 0;

    // Each once; null the second time.
    virtual std::unique_ptr<ChildOutput> take_stdout() = 0;
    virtual std::unique_ptr<ChildOutput> take_stderr() = 0;

    // Writes every byte, then closes standard input (also on failure). An
    // error when there is no pipe or the program stopped reading.
    virtual asio::awaitable<Result<void>> write_stdin_and_close(std::string bytes) = 0;

    // Asks the program to end (Linux: SIGTERM to the program alone, so it
    // may undo what it set up; Windows: the same as kill).
    virtual void request_stop() = 0;
    // Ends the program and every process it started, at once (Linux: SIGKILL
    // to the group; Windows: the job terminated with exit code 1). Harmless
    // after the end.
    virtual void kill() = 0;

    // The exit code once the program has ended (Linux: 128 + signal for a
    // signal). What it started is ended with it. May be awaited again.
    virtual asio::awaitable<Result<std::uint32_t>> wait() = 0;
};

// Starts the program. Fails with the OS's text when it cannot be started, or
// "program path is not absolute: ..." for a bare or relative path.
Result<std::unique_ptr<Child>> start_child(asio::any_io_executor ex, const ChildCommand& command);

// This process's id.
std::uint32_t own_process_id();

// Whether a process with this id runs (also one of another user).
bool process_running(std::uint32_t pid);

// Creates `dir` (its parent must exist) as a new folder that only this
// process's user can enter: Linux mode 0700, Windows a protected list for the
// owner, SYSTEM and administrators. An existing entry of that name is an
// error: another user may have planted it.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Creates a new folder "<stem><random>" in `parent` as create_private_dir
// does, its name's end unguessable (Linux mkdtemp's six letters and digits,
// Windows twelve), so no one can plant an entry in its place. Answers its path.
Result<std::filesystem::path> create_unique_private_dir(const std::filesystem::path& parent, std::string_view stem);

// Writes a new file (an existing entry is an error, a link is not followed)
// that only this process's user can read: Linux mode 0600, Windows the
// folder's private list.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qirv::platform
