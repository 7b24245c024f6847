#pragma once
// What the engine hands to the bring-up of each tunnel kind, and what ends a
// bring-up early. The kinds include this, never the engine's own header.

#include "runtime/channel.h"
#include "runtime/time.h"
#include "vpn/account.h"
#include "vpn/backend.h"
#include "vpn/resolver.h"
#include "vpn/in_process/system/interfaces.h"
#include "vpn/in_process/system/split_plan.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/in_process/tunnel_network_steps.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

inline constexpr std::string_view CONNECTION_TIMED_OUT = "connection timed out";
inline constexpr std::string_view CONNECTION_CANCELLED = "connection cancelled before it finished";

// The engine's failures it acts on, as error kinds.
enum class EngineFailure {
    Busy,       // an earlier bring-up or tear-down still runs (ENGINE_BUSY)
    Cancelled,  // a disconnect cancelled the connect (CONNECTION_CANCELLED)
    Late,       // the connect's deadline passed (its kind's time-out text)
};

inline Error connection_cancelled() { return err(EngineFailure::Cancelled, std::string(CONNECTION_CANCELLED)); }

// Shared with the WireGuard packet loop, which adds to them.
struct ByteCounters {
    std::atomic<std::uint64_t> rx{0};
    std::atomic<std::uint64_t> tx{0};
};

// What ends a bring-up early: its deadline, or a disconnect that cancels it.
// The connect looks between system commands (check) and races its waits
// against it (wait_cancelled).
class BringUpHalt {
public:
    explicit BringUpHalt(rt::Clock::time_point deadline);
    const rt::Clock::time_point deadline;

    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    // connection_cancelled() once cancelled, `late` (EngineFailure::Late)
    // once the deadline has passed, else nothing.
    std::optional<Error> check(std::string_view late) const;
    // Completes once cancelled; for the connect's own task only.
    asio::awaitable<void> wait_cancelled();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mu_;
    std::optional<rt::OneshotSender<void>> tx_;
    rt::OneshotReceiver<void> rx_;
};

// What a bring-up of one tunnel kind gets from the connect sequence.
struct BringUpContext {
    asio::any_io_executor executor;  // where the tunnel task runs
    SplitPlan plan;
    rt::Clock::time_point deadline;
    // The connect time-out the deadline was set by: a tunnel that sets
    // itself up again after its up gets as long (openconnect's reconnect).
    ConnectTimeout connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    std::shared_ptr<ByteCounters> counters;
    // Asked between system commands; stop with its error when it gives one.
    HaltCheck halted;
    // The same for waits (absent in tests that build a context by hand).
    std::shared_ptr<BringUpHalt> halt;
    // The devices and their addresses now; empty: the system's.
    std::function<std::vector<InterfaceAddress>()> interfaces;
    // Where the network an external program hands over goes in, the first
    // at the up and each later one in its place on the engine's turn: the
    // engine's for this connect. A bring-up whose program hands a network
    // over refuses without it; none where no program hands one over.
    std::shared_ptr<TunnelNetworkSteps> network_steps;
    // Whose connect it is: its name lookups count for this account.
    Account account;
    // What the connect's lookups found for each name: a kind hands these
    // to its program and looks no name up again.
    FoundServers found;
};

}  // namespace qirv::vpn::in_process
