#pragma once
// The Shadowsocks bring-up: the service started in TUN mode, then the
// routes into its adapter and the profile's DNS around it.

#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/shadowsocks/ss.h"
#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/routing.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace qirv::vpn::in_process {

inline constexpr std::string_view SS_TIMED_OUT = "connection timed out before the shadowsocks TUN came up";

// What the bring-up runs on; the engine fills it from its options.
struct SsBringUpOptions {
    std::shared_ptr<SsLocalService> service;
    RoutingStep install_routing;
    DnsStep apply_dns;
    // How long the service may take to start before the bring-up looks
    // whether it still runs.
    rt::Clock::duration startup_wait = std::chrono::milliseconds(1500);
    // How long an ending service is waited for once cancelled.
    rt::Clock::duration cancel_wait = std::chrono::seconds(3);
};

// Starts the service for `config` at the address the connect found, waits
// (within the connect's deadline) until it carries packets, then routes and
// DNS. Fails with the service's own report, SS_TIMED_OUT (EngineFailure::Late)
// or the cancel; nothing is left running or changed then.
asio::awaitable<Result<EngineHandle>> bring_up_shadowsocks(SsConfig config, BringUpContext ctx,
                                                           SsBringUpOptions options);

}  // namespace qirv::vpn::in_process
