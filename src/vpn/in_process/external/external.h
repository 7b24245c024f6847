#pragma once
// The bring-up of the tunnels that external programs run (OpenVPN,
// OpenConnect): prepare the start, run the supervisor as the tunnel task,
// wait for its report until the connect deadline, and on any failure leave
// nothing behind.

#include "vpn/config.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/system/interfaces.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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

// The devices and their addresses now; null where the kill switch needs no
// device (Windows).
using InterfaceLister = std::function<std::vector<InterfaceAddress>()>;

// Sets up a network a program handed over, or replaces the one in place
// (its undo and destinations) with it: the system's, or a test's.
struct HandedNetworkSteps {
    std::function<HandedOutcome(const HandedNetwork&, const HaltCheck&)> set_up;
    std::function<HandedOutcome(const std::vector<text::IpPrefix>&, UndoAction, const HandedNetwork&)> replace;
};

// The networks a program hands over, as its supervisor hears them (the
// supervisor's sink), and the one of them in place. What came before the
// tunnel's first up is the bring-up's to set up (set_up_first); a later one
// (openvpn's restart opened its device anew) replaces the one in place at
// once, or the sink answers false and the tunnel is lost.
class HandOvers : public std::enable_shared_from_this<HandOvers> {
public:
    HandOvers(std::string tag, std::string name, HandedNetworkSteps steps)
        : tag_(std::move(tag)), name_(std::move(name)), steps_(std::move(steps)) {}
    HandOverSink sink();
    // Once, at the up: sets up what came before it, the last one when there
    // were several. The refusal's or the failure's text; nothing where the
    // program handed nothing over (Windows) or all went in.
    std::optional<std::string> set_up_first(const HaltCheck& halted);
    // Undoes the network in place when it runs (the tunnel's end).
    UndoAction undo();

private:
    bool take(Result<HandedNetwork> handed);

    const std::string tag_, name_;
    const HandedNetworkSteps steps_;
    // Held while a network is set up, replaced or undone: the sink runs on
    // the supervisor, the first set-up and the undo on the engine.
    std::mutex mu_;
    std::optional<Result<HandedNetwork>> first_;
    bool up_ = false;
    std::optional<UndoAction> in_place_;
    std::vector<text::IpPrefix> destinations_;
};

// Waits for the supervisor's report and finishes the bring-up: sets up the
// network the program handed over before it (`handed`, when it hands one
// over), and answers the handle (with the address the device named for the
// run holds, looked up through `list`; a named device that is missing fails
// the bring-up), or the failure with the program stopped and `cleanup` run:
// a refused hand-over's text among them. A cancelled halt or the deadline
// stops the program at once and answers the halt's text. The handle carries
// `setting_up_again` (the supervisor's) for the engine's status.
asio::awaitable<Result<EngineHandle>> finish_external_bring_up(std::string_view tag, std::string_view name,
                                                               ReadyReceiver ready, StopSender stop, TunnelTask task,
                                                               UndoList cleanup, const BringUpContext& ctx,
                                                               InterfaceLister list,
                                                               std::shared_ptr<HandOvers> handed = nullptr,
                                                               std::shared_ptr<std::atomic<bool>> setting_up_again = nullptr);

asio::awaitable<Result<EngineHandle>> bring_up_openvpn(OpenVpnConfig config, BringUpContext ctx);
asio::awaitable<Result<EngineHandle>> bring_up_openconnect(OpenConnectConfig config, BringUpContext ctx);

// Both arms by the configuration's kind: the engine's default `external`.
asio::awaitable<Result<EngineHandle>> bring_up_external(VpnConfig config, BringUpContext ctx);

}  // namespace qirv::vpn::in_process
