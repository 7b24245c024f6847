#pragma once
// The WireGuard bring-up: the tunnel started (tunnel.h) and its packet loop
// spawned as the engine's tunnel task.

#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/routing.h"

#include <functional>

namespace qirv::vpn::in_process {

// A bring-up: the running tunnel with the undo actions of its changes, or an
// error with nothing left installed.
using WireGuardArm = std::function<Result<EngineHandle>(const WgConfig& config, const BringUpContext& ctx)>;

// This system's WireGuard bring-up over the given routing and DNS steps.
WireGuardArm system_wireguard_arm(RoutingStep install_routing, DnsStep apply_dns);

}  // namespace qirv::vpn::in_process
