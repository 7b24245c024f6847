#pragma once
// Module vpn/in_process: the tunnel engine that changes the system: WireGuard,
// Shadowsocks (through the netstack), OpenVPN and OpenConnect tunnels with
// their routes, DNS, firewall and kill switch, every change with its undo and
// crash record. Over core, text, json, runtime, platform, vpn, wireguard,
// shadowsocks and netstack; never the daemon, api, store, http, the shell or
// the client's layer.
//
// The tunnel engine: the VpnBackend that brings tunnels up and down inside
// this process. The client program makes one in in-process mode; the daemon
// makes exactly one and serves every pipe client with it.
//
// All state sits behind one lock, held only for short synchronous sections
// (and while the kill switch is engaged or lifted, which waits for the
// firewall commands). The byte counters live outside it so the packet loop
// never takes the lock.
//
// One thing changes the system at a time: a connect is admitted only once
// every earlier bring-up, tear-down and change has ended (it waits for that
// within its own deadline), and a disconnect cancels a bring-up under way
// and returns only once its changes are undone. A change an installed tunnel
// posts (openvpn's restart sets its network up anew) runs on the same turn:
// when nothing else changes the system, and only while that tunnel is the
// engine's; the kill switch waits for it. A connect and a disconnect raise
// the generation; a bring-up whose generation has been overtaken by the time
// it ends is torn down instead of installed.
//
// An installed tunnel is watched: when its task ends by itself (the program
// exited, the server ended the session, the packet loop failed), the engine
// marks the connection lost and undoes the tunnel's changes at once, with no
// request needed; a lockdown in force stays. The engine must be owned by a
// std::shared_ptr (the watch holds it weakly).

#include "runtime/channel.h"
#include "runtime/time.h"
#include "vpn/backend.h"
#include "vpn/in_process/system/domains.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/engine/lookup_pace.h"
#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/firewall.h"
#include "vpn/in_process/system/routing.h"
#include "vpn/in_process/system/split_plan.h"
#include "vpn/in_process/shadowsocks/ss_bring_up.h"
#include "vpn/in_process/wireguard_loop/wireguard_bring_up.h"
#include "vpn/resolver.h"

#include <asio/any_io_executor.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {

using namespace std::chrono_literals;

// The external programs (OpenVPN, OpenConnect) under the connect deadline.
using ExternalArm = std::function<asio::awaitable<Result<EngineHandle>>(VpnConfig config, BringUpContext ctx)>;

struct EngineOptions {
    // The firewall lockdown; the system's (netsh / nftables) when absent.
    std::shared_ptr<KillSwitch> kill_switch;
    // How long a tear-down waits for the tunnel task after the stop signal,
    // and after cancelling it.
    rt::Clock::duration stop_wait = 8s;
    rt::Clock::duration cancel_wait = 3s;

    // Each empty one is filled with this system's own.
    // Server names and the hosts of domain split rules (vpn/resolver.h).
    std::shared_ptr<HostResolver> resolver;
    // The same while a lockdown of ours is in force. When empty: `resolver`
    // when one is given, else the system's past a local stub
    // (resolver_past_local_stub, system/dns.h).
    std::shared_ptr<HostResolver> lockdown_resolver;
    // The pace of those lookups and the answers held for them (lookup_pace.h).
    SharedLookupPace lockdown_pace;
    RoutingStep install_routing;
    DnsStep apply_dns;
    // What the network an external program hands over is set up with
    // (system_handed_network); none where no program hands one over.
    std::optional<HandedNetworkSystem> handed_network;
    WireGuardArm wireguard;  // start_wireguard_tunnel and its packet loop
    std::shared_ptr<SsLocalService> shadowsocks;
    ExternalArm external;  // the OpenVPN and OpenConnect programs (external.h)
    // How long a Shadowsocks bring-up lets the service start before it looks
    // whether it is still running.
    rt::Clock::duration ss_startup_wait = 1500ms;
    // How long after a request whose lines went at debug the state then in
    // force is told (tell_state_later).
    rt::Clock::duration state_line_after = 1s;
};

inline constexpr std::string_view CONNECTION_SUPERSEDED = "connection superseded by a newer request";
// The error of a connection whose tunnel ended by itself.
inline constexpr std::string_view CONNECTION_LOST = "connection lost";
inline constexpr std::string_view PREVIOUS_STILL_GOING =
    "connection timed out: the previous connection was still being torn down";
// claim_connect's answer while an earlier bring-up or tear-down runs.
inline constexpr std::string_view ENGINE_BUSY = "the previous connection is still being torn down";
// A connect with the kill switch on fails with this when the lockdown cannot be engaged.
inline constexpr std::string_view KILL_SWITCH_ENGAGE_FAILED = "kill switch: could not engage firewall (need privileges)";
// The addresses the kill switch lets through for this configuration
// (`addresses`) and what each name gave, for the bring-up: the WireGuard
// endpoint as it is, the other kinds' servers (and the names their programs
// would look up) looked up (vpn/resolver.h), all at once, counted for
// `account`. Fails (before anything of the connect changes the system) when
// servers are named and none gives an address: look_up_servers says why.
asio::awaitable<Result<FoundServers>> server_addresses(VpnConfig config, std::shared_ptr<HostResolver> resolver,
                                                       Account account = {});

class InProcessBackend final : public VpnBackend, public std::enable_shared_from_this<InProcessBackend> {
public:
    explicit InProcessBackend(EngineOptions options = {});

    asio::awaitable<Result<void>> connect(VpnConfig config, Account account = {}) override;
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
        std::shared_ptr<BringUpHalt> halt;
    };
    // Claims the engine for one connect: "Already connected" while connecting
    // or connected, ENGINE_BUSY (EngineFailure::Busy) while an earlier
    // bring-up, tear-down or change is under way; otherwise raises the
    // generation, marks it connecting, clears the last error, sets the
    // deadline (now plus the connect time-out, or the one given) and zeroes
    // the counters. Until finish_connect the engine counts a bring-up as
    // under way.
    Result<Claim> claim_connect(std::optional<rt::Clock::time_point> deadline = std::nullopt);
    // claim_connect, waiting for an earlier bring-up or tear-down to end
    // within the connect's own deadline; a disconnect meanwhile supersedes
    // the waiting request.
    asio::awaitable<Result<Claim>> admit_connect();
    // A copy of the split policy as it is now.
    SplitPolicy policy_snapshot();
    // Ends the connect of `generation` with the bring-up's result: a bring-up
    // overtaken by a newer operation is torn down ("connection superseded by
    // a newer request"); a failure marks the engine error; a success installs
    // the handle, marks it connected and engages the kill switch when it is on.
    asio::awaitable<Result<void>> finish_connect(std::uint64_t generation, Result<EngineHandle> bring_up,
                                                 std::vector<text::IpAddress> server_ips);

    // With the kill switch on: the lockdown for this connect's server,
    // engaged (or replacing one in force) before the tunnel comes up.
    void lockdown_for_connect(std::uint64_t generation, KillSwitchTarget target);

    // Stops a tunnel and undoes its changes: stop signal, end of the task
    // (cancelled when it outlasts the wait, before anything is undone), then
    // the undo actions last-first.
    asio::awaitable<void> stop_engine(std::optional<StopSender> stop, UndoList cleanup, std::optional<TunnelTask> task);

    // Takes over a lockdown a crashed run left in force and still wanted:
    // it stays until a connect replaces it or the switch is turned off.
    void adopt_kept_lockdown();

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
        std::shared_ptr<const std::atomic<bool>> restarting;
        SplitPolicy split_policy;
        ConnectTimeout connect_timeout = DEFAULT_CONNECT_TIMEOUT;
        bool kill_switch = false;
        std::optional<UndoAction> firewall_guard;
        // What the lockdown in force lets through, and whether the connect
        // under way engaged it (its failure then lifts it).
        std::optional<KillSwitchTarget> lockdown_target;
        bool lockdown_by_connect = false;

        // A bring-up under way (between claim and finish), and how to halt it.
        bool bringing_up = false;
        std::shared_ptr<BringUpHalt> halt;
        // Tear-downs under way (disconnects, a lost tunnel's undo).
        int tearing_down = 0;
        // A change the tunnel posted, under way.
        bool changing = false;
        // Woken whenever one of the three above changes.
        std::vector<rt::OneshotSender<void>> waiters;

        // Whether one of the three is under way: only one thing changes the
        // system at a time.
        bool busy() const { return bringing_up || tearing_down > 0 || changing; }

        // Requests whose lines went at debug since the state was last told,
        // and whether a line telling it is due.
        std::size_t untold_requests = 0;
        bool state_line_due = false;
    };

    struct BringUp {
        Result<EngineHandle> handle = err("no bring-up");
        std::vector<text::IpAddress> server_ips;
    };
    // The resolver of `account`'s lookups made now: under a lockdown of
    // ours, paced, and its failures say so.
    std::shared_ptr<HostResolver> lookups_now(Account account);
    // A connect of `generation` that ended without its bookkeeping.
    void abandon_connect(std::uint64_t generation);

    // The steps of the network an external program hands over, for the
    // tunnel of `generation` (BringUpContext): the system's, each later
    // network on this engine's turn (run_change); none where no program
    // hands a network over.
    std::shared_ptr<TunnelNetworkSteps> network_steps(std::uint64_t generation);
    class EngineNetworkSteps;
    enum class ChangeTurn { Wait, Now, Never };
    // With the lock held: whether a change of the tunnel of `generation`
    // runs now, waits for what else changes the system, or never runs (the
    // tunnel is no longer the engine's).
    ChangeTurn change_turn_locked(std::uint64_t generation) const;
    // Runs a change of the tunnel of `generation` on the engine's turn: once
    // no bring-up, tear-down, other change or kill switch engage or lift
    // runs, and only while that tunnel is the engine's. True once it has
    // run; false, and never run, when the tunnel is no longer the engine's
    // (a disconnect, a newer connect, its end).
    asio::awaitable<bool> run_change(std::uint64_t generation, SystemChange change);
    // The connect's bring-up: its servers found, the lockdown for them, the
    // split plan with the domain rules looked up, the tunnel of its kind;
    // one that comes up after the deadline is torn down.
    asio::awaitable<BringUp> bring_up(VpnConfig config, std::uint64_t generation, std::shared_ptr<BringUpHalt> halt,
                                      Account account);
    // ---- its steps (the structs in engine.cpp) ----
    struct Attempt;
    // The servers' addresses: a WireGuard endpoint as it is, the other
    // kinds' looked up (under a lockdown of ours, paced).
    asio::awaitable<Result<FoundServers>> find_servers(const VpnConfig& config, const Attempt& attempt);
    // The split policy now, its domain rules looked up, as a plan.
    asio::awaitable<Result<SplitPlan>> resolve_split_plan(const Attempt& attempt);
    // What the bring-up of every kind gets from the connect.
    BringUpContext bring_up_context(asio::any_io_executor executor, std::uint64_t generation, const Attempt& attempt,
                                    SplitPlan plan, FoundServers found);
    // The bring-up of the configuration's kind.
    asio::awaitable<Result<EngineHandle>> bring_up_tunnel(VpnConfig config, BringUpContext ctx);
    // The handle, unless it came after the deadline: then its tunnel is torn
    // down and the connect has timed out.
    asio::awaitable<Result<EngineHandle>> unless_late(Result<EngineHandle> handle, const Attempt& attempt);

    // ---- the steps of finish_connect ----
    // The tunnel values taken out of the state together (engine.cpp).
    struct Tunnel;
    // A bring-up overtaken by a newer operation: its tunnel is torn down
    // before that operation may go on.
    asio::awaitable<Result<void>> drop_superseded(Result<EngineHandle> bring_up);
    // With the lock held: the connect failed; a lockdown it engaged is lifted.
    Result<void> fail_connect_locked(Error error);
    // With the lock held: the tunnel becomes the engine's, connected; a
    // tunnel the state still held is handed back to be torn down.
    Tunnel install_locked(EngineHandle h, std::vector<text::IpAddress> server_ips);
    // With the lock held: the tunnel just installed, taken out again and the
    // connect failed, when the kill switch cannot cover it.
    Tunnel take_unprotected_locked();
    // With the lock held: the tunnel's stop, task and undo, taken out.
    Tunnel take_tunnel_locked();
    // stop_engine of the tunnel's values.
    asio::awaitable<void> stop_tunnel(Tunnel tunnel);

    // With the lock held: what a lockdown for the current tunnel lets through.
    KillSwitchTarget tunnel_target_locked() const;
    // With the lock held: engages the lockdown for the current tunnel.
    std::optional<UndoAction> engage_locked();
    // With the lock held: a lockdown for `target` in force, replacing one
    // for another target; false when it could not be engaged.
    bool engage_target_locked(const KillSwitchTarget& target);
    // With the lock held: runs the lift of the lockdown in force, if any.
    void lift_locked();
    // With the lock held: the bring-up has ended; waiters look again.
    void end_bring_up_locked();
    // With the lock held: one tear-down has ended. Once none is left after
    // a disconnect, the lockdown is lifted and the engine is disconnected.
    void end_tear_down_locked();
    // Watches the tunnel installed by the connect of `generation` until its
    // task ends by itself, then undoes it as lost (tunnel_ended).
    static asio::awaitable<void> watch_tunnel(std::weak_ptr<InProcessBackend> engine, std::uint64_t generation,
                                              asio::awaitable<void> task_ended);
    // The task of the tunnel of `generation` has ended: unless a disconnect
    // or a newer connect has taken it since, the connection is lost and its
    // changes are undone; the lockdown stays.
    void tunnel_ended(std::uint64_t generation);
    void wake_locked();

    // After a request of an account that asks faster than it is told (its
    // lines went at debug: log::RequestLines) changed the connection or the
    // lockdown, or may have: the state then in force is told about
    // `state_line_after` later, once for all such requests meanwhile, so
    // that the log's last word on them holds. Nothing for a told request.
    void tell_state_later(const asio::any_io_executor& ex);
    struct StateTold;
    static asio::awaitable<void> state_line(std::weak_ptr<InProcessBackend> engine, rt::Clock::duration after);
    void tell_state_in_force();
    // Waits until `ready()`, evaluated with the lock held, is true; false
    // when the deadline passed first.
    asio::awaitable<bool> wait_until(std::function<bool()> ready,
                                     std::optional<rt::Clock::time_point> deadline = std::nullopt);

    EngineOptions options_;
    std::shared_ptr<ByteCounters> counters_ = std::make_shared<ByteCounters>();
    std::mutex mu_;
    EngineState inner_;
};

// A new engine over the system's firewall, with the standard waits.
std::shared_ptr<InProcessBackend> new_in_process_backend();

}  // namespace qirv::vpn::in_process
