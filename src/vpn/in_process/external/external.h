#pragma once
// The bring-up of the tunnels that external programs run (OpenVPN,
// OpenConnect): prepare the start, run the supervisor as the tunnel task,
// wait for its report until the connect deadline, and on any failure leave
// nothing behind.

#include "vpn/config.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/tunnel_network.h"
#include "vpn/in_process/system/interfaces.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// How long a bring-up that ran out of time waits for the supervisor after
// asking it to stop.
inline constexpr auto EXTERNAL_STOP_WAIT = std::chrono::seconds(8);

// How long an up tunnel's address is looked for on its device, and how
// often: the program may report it a moment before it is set.
inline constexpr auto TUNNEL_DEVICE_WAIT = std::chrono::seconds(3);
inline constexpr auto TUNNEL_DEVICE_RETRY = std::chrono::milliseconds(100);

// A bring-up whose program hands its network over, given no steps to set it
// up (BringUpContext::network_steps), refuses with this before the program
// starts.
inline constexpr std::string_view NO_NETWORK_STEPS =
    "the program hands its network over, and the connect has no steps to set it up";

// The devices and their addresses now; null where the kill switch needs no
// device (Windows).
using InterfaceLister = std::function<std::vector<InterfaceAddress>()>;

// A program started for a bring-up, as the bring-up finishes it.
struct StartedProgram {
    std::string_view tag;   // "ovpn", in the log
    std::string_view name;  // "openvpn", in the texts
    ReadyReceiver ready;
    StopSender stop;
    TunnelTask task;   // its supervisor
    UndoList cleanup;  // what the bring-up made so far
    // The devices and their addresses now; null where the kill switch needs
    // no device (Windows).
    InterfaceLister list;
    // The network it hands over; null where it hands none over.
    std::shared_ptr<TunnelNetwork> network;
    // The supervisor's, for the engine's status; null where the program
    // never sets its tunnel up again.
    std::shared_ptr<std::atomic<bool>> restarting;
};

// Waits for the supervisor's report and finishes the bring-up: sets up the
// network the program handed over before it, and answers the handle (with
// the address the device named for the run holds; a named device that is
// missing fails the bring-up), or the failure with the program stopped and
// `cleanup` run: a refused hand-over's text among them. A cancelled halt or
// the deadline stops the program at once and answers the halt's text.
asio::awaitable<Result<EngineHandle>> finish_external_bring_up(StartedProgram program, const BringUpContext& ctx);

asio::awaitable<Result<EngineHandle>> bring_up_openvpn(OpenVpnConfig config, BringUpContext ctx);
asio::awaitable<Result<EngineHandle>> bring_up_openconnect(OpenConnectConfig config, BringUpContext ctx);

// Both arms by the configuration's kind: the engine's default `external`.
asio::awaitable<Result<EngineHandle>> bring_up_external(VpnConfig config, BringUpContext ctx);

}  // namespace qirv::vpn::in_process
