#pragma once
// The backend that forwards every operation to the daemon: one connection per
// operation, one request, one response, under a time limit. It keeps no tunnel
// state; only the connect time-out that the daemon last accepted, which sets
// the time limit of a connect.

#include "runtime/time.h"
#include "vpn/backend.h"
#include "vpn/ipc.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qirv::vpn {

using namespace std::chrono_literals;

// Opens a connection to the daemon and makes sure that the daemon is who it
// should be before anything is sent: a failure text names why not.
class DaemonConnector {
public:
    virtual ~DaemonConnector() = default;
    virtual asio::awaitable<Result<std::unique_ptr<ByteStream>>> open(std::string name) = 0;
};

// Who may serve the pipe. Linux: the socket's peer must run as this user id
// (root). Windows: the pipe's server process must run as LocalSystem or as a
// member of the Administrators group; the uid is not used there.
struct DaemonPeer {
    std::uint32_t uid = 0;
};

// The platform's transport: a Unix-domain stream socket (Linux) or a named pipe
// opened without waiting for a free instance (Windows).
std::shared_ptr<DaemonConnector> system_daemon_connector(DaemonPeer peer = {});

struct DaemonBackendOptions {
    std::chrono::nanoseconds rpc_timeout = 15s;  // every exchange but a connect
    std::chrono::nanoseconds connect_extra = 20s;  // a connect: the cached time-out plus this
    std::shared_ptr<DaemonConnector> connector;   // none: system_daemon_connector()
};

inline constexpr std::string_view DAEMON_RPC_TIMEOUT = "daemon rpc timeout";

// The time limit of a connect exchange: `secs` seconds plus `extra`, or the
// longest duration when the sum does not fit (no wrap to a short limit).
rt::Clock::duration connect_rpc_limit(std::uint64_t secs, std::chrono::nanoseconds extra);

class DaemonBackend final : public VpnBackend {
public:
    explicit DaemonBackend(std::string pipe_name, DaemonBackendOptions options = {});

    // The daemon tells the account from the connection itself: none is sent.
    asio::awaitable<Result<void>> connect(VpnConfig config, Account account = {}) override;
    asio::awaitable<Result<void>> disconnect() override;
    asio::awaitable<VpnStatus> status() override;
    asio::awaitable<Result<void>> set_kill_switch(bool enabled) override;
    asio::awaitable<Result<void>> set_split_policy(SplitPolicy policy) override;
    asio::awaitable<SplitPolicy> get_split_policy() override;
    asio::awaitable<Result<void>> set_connect_timeout(ConnectTimeout timeout) override;
    asio::awaitable<ConnectTimeout> get_connect_timeout() override;

    // One exchange: open, write the request, read the response, close.
    // Errors carry the step ("daemon connect: ", "daemon write: ",
    // "daemon read: ") or read "daemon rpc timeout".
    asio::awaitable<Result<Response>> daemon_rpc(Request request);

    const std::string& pipe_name() const { return pipe_name_; }

private:
    asio::awaitable<Result<Response>> exchange(Request request);

    const std::string pipe_name_;
    const DaemonBackendOptions options_;
    std::atomic<std::uint64_t> connect_timeout_secs_{60};
};

}  // namespace qirv::vpn
