#pragma once
// The tunnel engine: the VpnBackend that brings tunnels up and down inside
// this process. The client program makes one in in-process mode; the daemon
// makes exactly one and serves every pipe client with it.
//
// All state sits behind one lock, held only for short synchronous sections
// (and while the kill switch is engaged or lifted, which waits for the
// firewall commands). The byte counters live outside it so the packet loop
// never takes the lock.
//
// A connect and a disconnect raise the generation; a bring-up whose
// generation has been overtaken by the time it ends is torn down instead of
// installed, and a disconnect only resets the state it started from.

#include "runtime/time.h"
#include "vpn/backend.h"
#include "vpn/in_process/firewall.h"
#include "vpn/in_process/engine_handle.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {

using namespace std::chrono_literals;

// Shared with the WireGuard packet loop, which adds to them.
struct ByteCounters {
    std::atomic<std::uint64_t> rx{0};
    std::atomic<std::uint64_t> tx{0};
};

struct EngineOptions {
    // The firewall lockdown; the system's (netsh / nftables) when absent.
    std::shared_ptr<KillSwitch> kill_switch;
    // How long a tear-down waits for the tunnel task after the stop signal,
    // and after cancelling it.
    rt::Clock::duration stop_wait = 8s;
    rt::Clock::duration cancel_wait = 3s;
};

// What connect answers until the bring-up of the tunnel kinds exists.
inline constexpr std::string_view CONNECT_NOT_AVAILABLE = "connect is not available yet: no tunnel bring-up is built in";

class InProcessBackend final : public VpnBackend {
public:
    explicit InProcessBackend(EngineOptions options = {});

    asio::awaitable<Result<void>> connect(VpnConfig config) override;
    asio::awaitable<Result<void>> disconnect() override;
    asio::awaitable<VpnStatus> status() override;
    asio::awaitable<Result<void>> set_kill_switch(bool enabled) override;
    asio::awaitable<Result<void>> set_split_policy(SplitPolicy policy) override;
    asio::awaitable<SplitPolicy> get_split_policy() override;
    asio::awaitable<Result<void>> set_connect_timeout(ConnectTimeout timeout) override;
    asio::awaitable<ConnectTimeout> get_connect_timeout() override;

    // ---- the steps of the connect sequence ----

    struct Claim {
        std::uint64_t generation = 0;
        rt::Clock::time_point deadline;
    };
    // Claims the engine for one connect: "Already connected" while connecting
    // or connected; otherwise raises the generation, marks it connecting,
    // clears the last error, sets the deadline and zeroes the counters.
    Result<Claim> claim_connect();
    // A copy of the split policy as it is now.
    SplitPolicy policy_snapshot();
    // Ends the connect of `generation` with the bring-up's result: a bring-up
    // overtaken by a newer operation is torn down ("connection superseded by
    // a newer request"); a failure marks the engine error; a success installs
    // the handle, marks it connected and engages the kill switch when it is on.
    asio::awaitable<Result<void>> finish_connect(std::uint64_t generation, Result<EngineHandle> bring_up,
                                                 std::vector<text::IpAddress> server_ips);

    // Stops a tunnel and undoes its changes: stop signal, end of the task
    // (cancelled when it outlasts the wait, before anything is undone), then
    // the undo actions last-first.
    asio::awaitable<void> stop_engine(std::optional<StopSender> stop, UndoList cleanup, std::optional<TunnelTask> task);

    const std::shared_ptr<ByteCounters>& counters() const { return counters_; }
    std::uint64_t generation();

private:
    struct EngineState {
        ConnectionState state = ConnectionState::Disconnected;
        std::uint64_t generation = 0;
        std::optional<std::uint64_t> connected_since_ms;
        std::optional<std::string> last_error;
        std::optional<StopSender> stop;
        std::optional<TunnelTask> task;
        UndoList cleanup;
        std::vector<text::IpAddress> server_ips;
        std::optional<text::IpAddress> tunnel_address;
        std::optional<std::string> tunnel_interface;
        SplitPolicy split_policy;
        ConnectTimeout connect_timeout = DEFAULT_CONNECT_TIMEOUT;
        bool kill_switch = false;
        std::optional<UndoAction> firewall_guard;
    };

    // With the lock held: engages the lockdown for the current tunnel.
    std::optional<UndoAction> engage_locked();

    EngineOptions options_;
    std::shared_ptr<ByteCounters> counters_ = std::make_shared<ByteCounters>();
    std::mutex mu_;
    EngineState inner_;
};

// A new engine over the system's firewall, with the standard waits.
std::shared_ptr<InProcessBackend> new_in_process_backend();

}  // namespace qirv::vpn::in_process
