#pragma once
// The daemon's pipe server: the claimed pipe (the first pipe instance on
// Windows, the bound socket on Linux), the accept loop that gives each client
// a connection task of its own, and the stop that takes the tunnel down.

#include "daemon/handler.h"
#include "runtime/channel.h"
#include "vpn/backend.h"
#include "vpn/ipc.h"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace qirv::daemon {

enum class ServerMode { console, service };

// Windows: who may open the pipe. Local System and Administrators get all
// access, authenticated users read and write; nobody else.
inline constexpr std::string_view PIPE_SDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";

// The pipe name claimed for this run; clients are accepted from it.
class PipeListener {
public:
    virtual ~PipeListener() = default;
    // Waits for the next client on the coroutine's executor. Windows: the
    // next instance is created before the connected one is handed out.
    virtual asio::awaitable<Result<std::unique_ptr<vpn::ByteStream>>> accept() = 0;
};

// Writes the listening notice, then takes the pipe name for this process:
// Windows creates the first instance (a name already served fails); Linux
// refuses a socket path on which a live server answers, replaces a stale
// socket file, binds, listens and lets every local user connect. Blocking;
// runs before the runtime exists.
Result<std::unique_ptr<PipeListener>> claim_pipe(const std::string& name, ServerMode mode);

// A stop request from the console (Ctrl-C; SIGINT or SIGTERM on Linux) or the
// service control handler.
struct StopRequest {};

// Console stop requests for as long as the object lives: the first goes to
// `tx`; later ones are logged and otherwise ignored, so a second Ctrl-C does
// not end the process while the tunnel is being taken down.
class ConsoleStop {
public:
    virtual ~ConsoleStop() = default;
};
Result<std::unique_ptr<ConsoleStop>> install_console_stop(asio::any_io_executor ex, rt::Sender<StopRequest> tx);

// The accept loop: each client gets a detached client_task with its own engine
// reference. A stop request, or the closing of `stop`, ends the loop: the
// notice is logged, the engine's disconnect awaited (its result ignored) and
// the server ends with success. A failing accept ends it with that error.
asio::awaitable<Result<void>> run_server(PipeListener& listener, std::shared_ptr<vpn::VpnBackend> engine,
                                         rt::Receiver<StopRequest> stop, ServerMode mode,
                                         HandlerOptions options = {});

// The console form: installs the console stop for the whole run (tear-down
// included) and runs the server until Ctrl-C.
asio::awaitable<Result<void>> run_console_server(PipeListener& listener, std::shared_ptr<vpn::VpnBackend> engine);

}  // namespace qirv::daemon
