#pragma once
// Module vpn: what both programs share about tunnels: the VPN records and
// profile readers, split policy, status, this VpnBackend interface, and the
// pipe protocol with the daemon's client. Only core, text, json, runtime and
// platform; never the engine (vpn/in_process), the tunnel protocols
// (wireguard, shadowsocks, netstack), the daemon or the client's layer.
//
// The one interface through which every tunnel is driven: the in-process
// engine and the daemon client implement it, and callers never know which one
// they hold. Operations may be awaited concurrently from any thread of the
// runtime; each implementation guards its own state.

#include "core/result.h"
#include "vpn/account.h"
#include "vpn/config.h"
#include "vpn/split_policy.h"
#include "vpn/status.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace qirv::vpn {

// A connect time-out: whole seconds and a sub-second part.
using ConnectTimeout = std::chrono::nanoseconds;

// What get_connect_timeout yields before any time-out was set.
inline constexpr ConnectTimeout DEFAULT_CONNECT_TIMEOUT = std::chrono::seconds(60);

// Callers built with GCC 12: pass a record argument as a named value moved in
// (`co_await b.connect(std::move(config))`), never as a temporary made in the
// call; that compiler destroys such a temporary twice.
class VpnBackend {
public:
    virtual ~VpnBackend() = default;

    // Brings the configured tunnel up; resolves once it is up or has failed.
    // `account`: whose request it is (the daemon's client's); the engine
    // counts the connect's name lookups for it. Overrides give the same
    // default (a default argument follows the static type).
    virtual asio::awaitable<Result<void>> connect(VpnConfig config, Account account = {}) = 0;
    // Tears the tunnel down and undoes the system changes made for it.
    virtual asio::awaitable<Result<void>> disconnect() = 0;
    // A snapshot; never fails (an implementation that cannot tell reports the
    // error state with the reason in `error`).
    virtual asio::awaitable<VpnStatus> status() = 0;
    virtual asio::awaitable<Result<void>> set_kill_switch(bool enabled) = 0;
    virtual asio::awaitable<Result<void>> set_split_policy(SplitPolicy policy) = 0;
    // The policy last accepted, the default policy before any; never fails.
    virtual asio::awaitable<SplitPolicy> get_split_policy() = 0;
    virtual asio::awaitable<Result<void>> set_connect_timeout(ConnectTimeout timeout) = 0;
    // The time-out last accepted, DEFAULT_CONNECT_TIMEOUT before any; never fails.
    virtual asio::awaitable<ConnectTimeout> get_connect_timeout() = 0;
};

// The client's managed state: the backend chosen at start-up, shared by every
// command for the whole run.
struct VpnState {
    std::shared_ptr<VpnBackend> backend;
};

}  // namespace qirv::vpn
