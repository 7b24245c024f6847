#pragma once
// What a successful bring-up hands to the engine: the tunnel task that
// outlives connect, the way to ask it to stop, and the undo actions of every
// system change the bring-up made.

#include "core/result.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "text/ip.h"
#include "vpn/in_process/system/undo.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {

// Undo actions in registration order.
using UndoList = std::vector<UndoAction>;

// Runs the actions from the last registered to the first and empties the list.
inline void run_last_first(UndoList& list) {
    auto actions = std::move(list);
    list.clear();
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) it->run();
}

// Asks a tunnel task or supervisor to end; a dropped sender asks the same.
using StopSender = rt::OneshotSender<void>;
using StopReceiver = rt::OneshotReceiver<void>;

// The running tunnel: WireGuard packet loop, Shadowsocks local service, or an
// external program's supervisor. The engine does not look at its outcome.
using TunnelTask = rt::JoinHandle<Result<void>>;

struct EngineHandle {
    std::optional<StopSender> stop;  // absent for Shadowsocks
    TunnelTask task;
    UndoList cleanup;  // in registration order
    // What the kill switch lets through besides the server: traffic from the
    // tunnel's own address (known for WireGuard and Shadowsocks) and, on
    // Linux, everything leaving through the tunnel device.
    std::optional<text::IpAddress> tunnel_address;
    std::optional<std::string> tunnel_interface;
    // Set while the tunnel restarts (openvpn's restart, openconnect's try to
    // get a lost session back): the status says connecting then. Absent
    // where a tunnel never restarts.
    std::shared_ptr<const std::atomic<bool>> restarting;
};

}  // namespace qirv::vpn::in_process
