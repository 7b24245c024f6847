#pragma once
// Module daemon: qirvvpnd's pipe server, which serves every local client with
// the one VpnBackend it is handed, and the program's start-up as console or
// service. Only core, text, runtime, platform and vpn; it does not import the
// engine (the program in src/bin hands it one), nor api, store, http or the
// shell.
//
// The program qirvvpnd: console mode or the Windows service QirvVPNDaemon,
// start-up in the order that keeps a second daemon from disturbing the first
// (claim the pipe, then clean up left-over VPN programs), the exit codes, and
// the run that an uninstall makes once the service has stopped
// (--restore-system).

#include "core/version.h"
#include "daemon/server.h"
#include "runtime/runtime.h"
#include "vpn/backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::daemon {

inline constexpr std::string_view DAEMON_VERSION = PROGRAM_VERSION;
inline constexpr std::string_view SERVICE_NAME = "QirvVPNDaemon";

// The log file in the state folder (Windows: the service, and the
// uninstall's run, have no standard error).
inline constexpr std::string_view DAEMON_LOG_FILE = "qirvvpnd.log";
inline constexpr std::size_t DAEMON_LOG_MAX_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t DAEMON_LOG_KEPT = 3;

// What the program brings in from outside this module.
struct DaemonParts {
    // Ends VPN programs left behind by an unclean exit: OpenVPN, then OpenConnect.
    std::function<void()> cleanup_orphans;
    // The daemon's one engine, created once the runtime exists.
    std::function<std::shared_ptr<vpn::VpnBackend>()> make_engine;
    // For the product's removal, once the daemon has stopped: puts back
    // every change the engine's record holds, a kept lockdown included, and
    // lets go of the state folder; an error says what is still in force.
    std::function<Result<void>()> restore_system;
};

// Program entry; yields the exit code (0, or 1 after writing "Error: ..." to
// standard error).
int daemon_main(int argc, char** argv, const DaemonParts& parts);

// The command line as text, the program path included; an argument that is
// not valid Unicode is none.
std::vector<std::optional<std::string>> program_arguments(int argc, char** argv);

// The first argument that is exactly "--console" or "--restore-system"
// chooses; without one, the service (or console mode when the service control
// manager did not start the program).
enum class Mode { service, console, restore_system };
Mode requested_mode(const std::vector<std::optional<std::string>>& args);

// Windows: from now on records go to DAEMON_LOG_FILE in the state folder,
// which is made first when `make_folder`; when that fails they stay where
// they were. Linux: they stay on standard error.
void log_to_state_folder(bool make_folder);

// --restore-system: the system put back as it was before the product, then
// the state folder removed. Every change it makes is logged; an error when
// something is still in force or the folder could not go.
Result<void> run_restore_system(const DaemonParts& parts);

// Console mode: claim the pipe, clean up, runtime, engine, serve until Ctrl-C.
Result<void> run_console(const DaemonParts& parts);

// Large frames read and decoded at once, across all connections.
inline constexpr std::size_t LARGE_FRAME_PLACES = 2;

// The server's options for this process: the descriptor limit raised and
// the connection caps under it, one large-frame gate.
ServerOptions daemon_server_options();

// Creates the multi-threaded runtime and the engine, runs
// `server(listener, engine)` on it from this thread, then shuts the runtime
// down: connections still open are dropped without a reply.
template <class Server>
Result<void> serve_on_runtime(std::unique_ptr<PipeListener> listener, const DaemonParts& parts, Server&& server) {
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        return err(e.what());
    }
    Result<void> r = runtime->block_on(server(*listener, parts.make_engine()));
    // The listener goes first, while the runtime it is bound to still stands.
    runtime->stop();
    listener.reset();
    runtime.reset();
    return r;
}

// Starts the service dispatcher (Windows). `not_a_service` when the program was
// not started by the service control manager (always on Linux).
enum class Dispatch { ran, not_a_service };
Result<Dispatch> run_service_dispatcher(const DaemonParts& parts);

// ---- service control, kept apart from the Win32 calls so it can be tested

// Status reports to the service control manager.
struct ServiceStatusReport {
    std::uint32_t service_type = 0x10;  // SERVICE_WIN32_OWN_PROCESS
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint = 0;
    friend bool operator==(const ServiceStatusReport&, const ServiceStatusReport&) = default;
};
ServiceStatusReport running_report();                // Running, accepts Stop and Shutdown
ServiceStatusReport stopped_report(bool failed);     // Stopped, exit code 1 after a failure

// The control handler's decisions: Stop and Shutdown post one stop request
// (dropped when the channel is full) and then close the channel; Interrogate
// does nothing; every other control is not implemented.
class ServiceControl {
public:
    explicit ServiceControl(rt::Sender<StopRequest> tx) : tx_(std::move(tx)) {}
    // The Win32 result: 0 (NO_ERROR) or 120 (ERROR_CALL_NOT_IMPLEMENTED).
    std::uint32_t handle(std::uint32_t control);

private:
    std::mutex mu_;
    std::optional<rt::Sender<StopRequest>> tx_;
};

}  // namespace qirv::daemon
