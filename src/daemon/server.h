#pragma once
// The daemon's pipe server: the claimed pipe (the first pipe instance on
// Windows, the bound socket on Linux), the accept loop that gives each client
// a connection task of its own, and the stop that takes the tunnel down.

#include "daemon/handler.h"
#include "runtime/channel.h"
#include "vpn/backend.h"
#include "vpn/ipc.h"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qirv::daemon {

enum class ServerMode { console, service };

// Windows: who may open the pipe. Local System and Administrators get all
// access, authenticated users read and write; nobody else.
inline constexpr std::string_view PIPE_SDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";

// A connected client and the account it runs under, where the platform
// tells (Linux: the socket peer's uid; Windows: not looked at).
struct AcceptedClient {
    std::unique_ptr<vpn::ByteStream> stream;
    std::optional<std::uint32_t> account;
};

// The pipe name claimed for this run; clients are accepted from it.
class PipeListener {
public:
    virtual ~PipeListener() = default;
    // Waits for the next client on the coroutine's executor. Windows: the
    // next instance is created before the connected one is handed out.
    // Failures that pass (out of descriptors or memory for a moment, a client
    // gone before it was taken) are logged once per burst and waited out with
    // a short pause; only a failure that will not pass is returned.
    virtual asio::awaitable<Result<AcceptedClient>> accept() = 0;
};

// What an accept failure with this OS error code (errno; Win32 error) means:
// the end of the server, a client that left before it was taken (accept the
// next one at once), or a shortage that passes (wait a moment, go on).
enum class AcceptFailure { fatal, client_gone, shortage };
AcceptFailure classify_accept_error(int code);

// The pause after a shortage.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// Failures that come in a row form one burst, logged once: a failure opens a
// new burst when the previous one came more than `gap` before.
class Burst {
public:
    explicit Burst(std::chrono::steady_clock::duration gap = std::chrono::seconds(1)) : gap_(gap) {}
    // True when this failure opens a burst (and should be logged).
    bool failure(std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::duration gap_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// How many connections may be open at once, in all and per account.
struct ConnectionCaps {
    std::size_t total = 256;
    std::size_t per_account = 32;
    friend bool operator==(const ConnectionCaps&, const ConnectionCaps&) = default;
};

// Descriptors kept free for the engine itself: its TUN device and sockets,
// and the pipes of the programs it starts (nft, ip, route, netsh).
inline constexpr std::uint64_t ENGINE_DESCRIPTOR_RESERVE = 128;

// The caps under a limit of `descriptors` open descriptors (handles), the
// engine's reserve left out: per account an eighth of the rest, at most 32;
// in all (root's own share not counted) the rest without one share, at most
// 256.
ConnectionCaps connection_caps(std::uint64_t descriptors);

// Raises this process's limit of open descriptors as far as the system lets
// it (Linux: the soft limit to the hard one) and answers the limit now in
// force; Windows has no such limit worth counting and answers a large number.
std::uint64_t raise_descriptor_limit();

// Makes large allocations (a frame's body, a message's tree) go back to the
// system when freed (Linux: glibc's mmap threshold fixed at 128 KiB, no
// longer raised by what was freed; Windows: the heap does so already), so
// that memory a burst of large frames took does not stay with the daemon.
void return_large_frees_to_the_system();

// Open connections against the caps. An admission counts until it is
// dropped. Root's connections count against its own share only.
class ConnectionCount {
    struct State;

public:
    explicit ConnectionCount(ConnectionCaps caps);

    class Admission {
    public:
        Admission() = default;
        Admission(Admission&&) noexcept = default;
        Admission& operator=(Admission&&) noexcept;
        ~Admission();

    private:
        friend class ConnectionCount;
        Admission(std::shared_ptr<State> st, std::optional<std::uint32_t> account)
            : st_(std::move(st)), account_(account) {}
        void release();
        std::shared_ptr<State> st_;
        std::optional<std::uint32_t> account_;
    };

    // An admission, or none when the client would pass a cap.
    std::optional<Admission> admit(std::optional<std::uint32_t> account);
    // Open connections that count against the total.
    std::size_t open() const;

private:
    std::shared_ptr<State> st_;
};

// What a server run is given besides its listener and engine.
struct ServerOptions {
    HandlerOptions handler;
    ConnectionCaps caps;
};

// Writes the listening notice, then takes the pipe name for this process:
// Windows creates the first instance (a name already served fails); Linux
// refuses a socket path on which a live server answers, replaces a stale
// socket file, binds, listens and lets every local user connect. Blocking;
// runs before the runtime exists.
Result<std::unique_ptr<PipeListener>> claim_pipe(const std::string& name, ServerMode mode);

// A stop request from the console (Ctrl-C; SIGINT, SIGTERM or SIGHUP on
// Linux) or the service control handler.
struct StopRequest {};

// Console stop requests for as long as the object lives: the first goes to
// `tx`; later ones are logged and otherwise ignored, so a second Ctrl-C does
// not end the process while the tunnel is being taken down.
class ConsoleStop {
public:
    virtual ~ConsoleStop() = default;
};
Result<std::unique_ptr<ConsoleStop>> install_console_stop(asio::any_io_executor ex, rt::Sender<StopRequest> tx);

// The accept loop: each client within the caps gets a detached client_task
// with its own engine reference; one past a cap is closed at once. A stop
// request, or the closing of `stop`, ends the loop with success after the
// notice; an accept failure that will not pass ends it with that error. On
// every way out the engine's disconnect is awaited first (its result
// ignored), so no tunnel outlives the server unattended.
asio::awaitable<Result<void>> run_server(PipeListener& listener, std::shared_ptr<vpn::VpnBackend> engine,
                                         rt::Receiver<StopRequest> stop, ServerMode mode,
                                         ServerOptions options = {});

// The console form: installs the console stop for the whole run (tear-down
// included) and runs the server until Ctrl-C.
asio::awaitable<Result<void>> run_console_server(PipeListener& listener, std::shared_ptr<vpn::VpnBackend> engine,
                                                 ServerOptions options = {});

}  // namespace qirv::daemon
