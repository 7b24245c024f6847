#pragma once
// The bring-up of the tunnels that external programs run (OpenVPN,
// OpenConnect): prepare the start, run the supervisor as the tunnel task,
// wait for its report until the connect deadline, and on any failure leave
// nothing behind.

#include "vpn/in_process/backend.h"

#include <asio/awaitable.hpp>

namespace qirv::vpn::in_process {

// How long a bring-up that ran out of time waits for the supervisor after
// asking it to stop.
inline constexpr auto EXTERNAL_STOP_WAIT = std::chrono::seconds(8);

asio::awaitable<Result<EngineHandle>> bring_up_openvpn(OpenVpnConfig config, BringUpContext ctx);
asio::awaitable<Result<EngineHandle>> bring_up_openconnect(OpenConnectConfig config, BringUpContext ctx);

// Both arms by the configuration's kind: the engine's default `external`.
asio::awaitable<Result<EngineHandle>> bring_up_external(VpnConfig config, BringUpContext ctx);

}  // namespace qirv::vpn::in_process
