#include "vpn/in_process/engine/engine.h"

#include "core/log.h"
#include "runtime/lines.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/utf8.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/external/external.h"
#include "vpn/in_process/external/openconnect/openconnect.h"
#include "vpn/in_process/external/openvpn/openvpn.h"
#include "vpn/in_process/shadowsocks/ss_local.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/in_process/wireguard_loop/tunnel.h"
#include "vpn/parser.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::backend"};

std::uint64_t now_unix_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// An await of the bring-up, ended early by its deadline
// (rt::deadline_elapsed()) or by its cancellation (connection_cancelled()).
template <class T>
asio::awaitable<rt::detail::Flat<T>> bounded(BringUpHalt& halt, asio::awaitable<T> op) {
    auto r = co_await rt::select_biased(halt.wait_cancelled(), rt::timeout_at(halt.deadline, std::move(op)));
    if (r.index() == 0) co_return connection_cancelled();
    co_return std::get<1>(std::move(r));
}

// ---- the steps of the bring-up ----

// A Shadowsocks connect times out naming the step its users know it by.
std::string late_text(const VpnConfig& config) {
    return std::string(std::holds_alternative<SsConfig>(config) ? SS_TIMED_OUT : CONNECTION_TIMED_OUT);
}

Error timed_out(std::string_view step, const std::string& late) {
    logger.warn("VPN: connect deadline passed while {}", step);
    return err(EngineFailure::Late, late);
}

// The error of a step the bring-up's halt ended: the cancel, or `late` once
// the deadline has passed; none when the step failed by itself.
std::optional<Error> halted_at(const Error& e, std::string_view step, const std::string& late) {
    if (e.is(EngineFailure::Cancelled)) return connection_cancelled();
    if (!e.is(rt::Failure::DeadlineElapsed)) return std::nullopt;
    return timed_out(step, late);
}

// What the lockdown lets through before the tunnel is up: the servers and,
// for WireGuard, the device's address, known from the configuration.
KillSwitchTarget early_lockdown(const VpnConfig& config, std::vector<text::IpAddress> server_ips) {
    KillSwitchTarget early;
    early.server_ips = std::move(server_ips);
    if (const auto* wg = std::get_if<WgConfig>(&config)) early.tunnel_address = wireguard_device_address(wg->addresses);
    return early;
}

}  // namespace

// The tunnel values taken out of the engine state together.
struct InProcessBackend::Tunnel {
    std::optional<StopSender> stop;
    std::optional<TunnelTask> task;
    UndoList cleanup;

    static Tunnel of(EngineHandle h) { return {std::move(h.stop), std::move(h.task), std::move(h.cleanup)}; }
    bool empty() const { return !stop && !task && cleanup.empty(); }
};

// Tells the state later when its request's lines went at debug, however the
// request ends.
struct InProcessBackend::StateTold {
    InProcessBackend* engine;
    asio::any_io_executor executor;
    ~StateTold() { engine->tell_state_later(executor); }
};

// One connect's bring-up: what halts it, whose lookups it makes, and the
// error it times out with.
struct InProcessBackend::Attempt {
    std::shared_ptr<BringUpHalt> halt;
    Account account;
    std::string late;
};

asio::awaitable<Result<FoundServers>> server_addresses(VpnConfig config, std::shared_ptr<HostResolver> resolver,
                                                       Account account) {
    if (const auto* wg = std::get_if<WgConfig>(&config)) {
        FoundServers endpoint;
        endpoint.addresses = {wg->peer.endpoint.ip};
        co_return endpoint;
    }
    if (const auto* ss = std::get_if<SsConfig>(&config)) {
        std::vector<ServerName> servers{ServerName{ss->server, ss->server_port}};
        co_return co_await look_up_servers(std::move(resolver), std::move(servers), account);
    }
    if (const auto* ovpn = std::get_if<OpenVpnConfig>(&config))
        co_return co_await openvpn_server_addresses(*ovpn, std::move(resolver), account);
    co_return co_await openconnect_server_addresses(std::get<OpenConnectConfig>(config), std::move(resolver), account);
}

InProcessBackend::InProcessBackend(EngineOptions options) : options_(std::move(options)) {
    if (!options_.kill_switch) options_.kill_switch = system_kill_switch(platform::system_process_runner());
    if (!options_.lockdown_resolver)
        options_.lockdown_resolver = options_.resolver ? options_.resolver : resolver_past_local_stub();
    if (!options_.resolver) options_.resolver = system_resolver();
    if (!options_.install_routing)
        options_.install_routing = [](const RoutingRequest& r) { return install_routing(r); };
    if (!options_.apply_dns)
        options_.apply_dns = [](const DnsSettings& dns) { return apply_dns(dns); };
    if (!options_.handed_network) options_.handed_network = system_handed_network();
    if (!options_.wireguard) options_.wireguard = system_wireguard_arm(options_.install_routing, options_.apply_dns);
    if (!options_.shadowsocks) options_.shadowsocks = shadowsocks_local_service();
    if (!options_.external) options_.external = bring_up_external;
}

std::shared_ptr<InProcessBackend> new_in_process_backend() {
    // What a crashed run left is put back before this engine changes anything.
    recover_after_crash();
    auto engine = std::make_shared<InProcessBackend>();
    engine->adopt_kept_lockdown();
    return engine;
}

void InProcessBackend::adopt_kept_lockdown() {
    std::lock_guard lock(mu_);
    if (inner_.firewall_guard) return;
    if (auto guard = options_.kill_switch->adopt_kept()) {
        logger.info("VPN(ks): the lockdown kept by the last run stays in force until a connect or the switch is turned off");
        inner_.firewall_guard = std::move(guard);
        inner_.kill_switch = true;
    }
}

std::uint64_t InProcessBackend::generation() {
    std::lock_guard lock(mu_);
    return inner_.generation;
}

asio::awaitable<Result<void>> InProcessBackend::connect(VpnConfig config, Account account) {
    auto executor = co_await asio::this_coro::executor;
    StateTold told{this, executor};
    auto claim = co_await admit_connect();
    if (!claim) co_return std::move(claim).error();
    const std::uint64_t generation = claim->generation;
    // A caller that is cancelled mid-way must not leave the engine connecting,
    // which would refuse every later connect.
    struct Abandoned {
        InProcessBackend* engine;
        std::uint64_t generation;
        bool finished = false;
        ~Abandoned() {
            if (!finished) engine->abandon_connect(generation);
        }
    };
    Abandoned guard{this, generation};
    auto up = co_await bring_up(std::move(config), generation, claim->halt, account);
    auto result = co_await finish_connect(generation, std::move(up.handle), std::move(up.server_ips));
    guard.finished = true;
    co_return result;
}

asio::awaitable<Result<InProcessBackend::Claim>> InProcessBackend::admit_connect() {
    rt::Clock::time_point deadline;
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(mu_);
        if (inner_.state == ConnectionState::Connecting || inner_.state == ConnectionState::Connected)
            co_return err("Already connected");
        deadline = rt::deadline_after(std::chrono::duration_cast<rt::Clock::duration>(inner_.connect_timeout));
        seen = inner_.generation;
    }
    for (;;) {
        {
            std::lock_guard lock(mu_);
            // A disconnect after this request arrived cancels it too.
            if (inner_.generation != seen) co_return err(std::string(CONNECTION_SUPERSEDED));
        }
        auto claim = claim_connect(deadline);
        if (claim || !claim.error().is(EngineFailure::Busy)) co_return claim;
        logger.info("VPN: waiting for the previous connection to be torn down");
        auto settled_or_overtaken = [this, seen] {
            return !inner_.busy() || inner_.generation != seen;
        };
        if (!co_await wait_until(settled_or_overtaken, deadline)) {
            logger.warn("VPN: {}", PREVIOUS_STILL_GOING);
            co_return err(std::string(PREVIOUS_STILL_GOING));
        }
    }
}

asio::awaitable<bool> InProcessBackend::wait_until(std::function<bool()> ready,
                                                   std::optional<rt::Clock::time_point> deadline) {
    for (;;) {
        auto [tx, rx] = rt::oneshot<void>();
        {
            std::lock_guard lock(mu_);
            if (ready()) co_return true;
            inner_.waiters.push_back(std::move(tx));
        }
        if (!deadline) {
            (void)co_await rx.recv();
            continue;
        }
        auto woke = co_await rt::timeout_at(*deadline, rx.recv());
        if (!woke && woke.error().is(rt::Failure::DeadlineElapsed)) {
            std::lock_guard lock(mu_);
            co_return ready();
        }
    }
}

void InProcessBackend::wake_locked() {
    // Dropped senders end their receivers' waits.
    auto waiters = std::exchange(inner_.waiters, {});
    waiters.clear();
}

void InProcessBackend::end_bring_up_locked() {
    inner_.bringing_up = false;
    inner_.halt.reset();
    inner_.lockdown_by_connect = false;
    wake_locked();
}

void InProcessBackend::lift_locked() {
    inner_.lockdown_target.reset();
    inner_.lockdown_by_connect = false;
    if (auto guard = std::exchange(inner_.firewall_guard, std::nullopt)) guard->run();
}

void InProcessBackend::abandon_connect(std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (inner_.generation == generation && inner_.state == ConnectionState::Connecting) {
        logger.warn("VPN: connect cancelled before it finished");
        inner_.state = ConnectionState::Error;
        inner_.last_error = std::string(CONNECTION_CANCELLED);
        if (inner_.lockdown_by_connect) lift_locked();
    }
    if (inner_.bringing_up) end_bring_up_locked();
}

class InProcessBackend::EngineNetworkSteps final : public TunnelNetworkSteps {
public:
    EngineNetworkSteps(std::weak_ptr<InProcessBackend> engine, std::uint64_t generation, HandedNetworkSystem system)
        : engine_(std::move(engine)), generation_(generation), system_(std::move(system)) {}

    HandedOutcome set_up(const HandedNetwork& network, const HaltCheck& halted) override {
        return set_up_handed_network(network, system_, halted);
    }

    asio::awaitable<bool> run_change(SystemChange change) override {
        auto engine = engine_.lock();
        if (!engine) co_return false;
        co_return co_await engine->run_change(generation_, std::move(change));
    }

    HandedOutcome replace(HandedOutcome in_place, const HandedNetwork& network) override {
        return replace_handed_network(std::move(in_place), network, system_);
    }

private:
    const std::weak_ptr<InProcessBackend> engine_;
    const std::uint64_t generation_;
    const HandedNetworkSystem system_;
};

std::shared_ptr<TunnelNetworkSteps> InProcessBackend::network_steps(std::uint64_t generation) {
    if (!options_.handed_network) return nullptr;
    return std::make_shared<EngineNetworkSteps>(weak_from_this(), generation, *options_.handed_network);
}

InProcessBackend::ChangeTurn InProcessBackend::change_turn_locked(std::uint64_t generation) const {
    // A disconnect or a newer connect raised the generation; a tunnel that
    // ended, or whose connect failed, is no one's to change.
    if (inner_.generation != generation ||
        (inner_.state != ConnectionState::Connecting && inner_.state != ConnectionState::Connected))
        return ChangeTurn::Never;
    if (inner_.busy()) return ChangeTurn::Wait;
    return inner_.state == ConnectionState::Connected ? ChangeTurn::Now : ChangeTurn::Never;
}

asio::awaitable<bool> InProcessBackend::run_change(std::uint64_t generation, SystemChange change) {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            const auto turn = change_turn_locked(generation);
            if (turn == ChangeTurn::Never) co_return false;
            if (turn == ChangeTurn::Now) {
                inner_.changing = true;
                break;
            }
        }
        auto turn_or_never = [this, generation] { return change_turn_locked(generation) != ChangeTurn::Wait; };
        (void)co_await wait_until(turn_or_never);
    }
    // Whatever way the change ends, the engine's turn goes on.
    struct Ended {
        InProcessBackend* engine;
        ~Ended() {
            std::lock_guard lock(engine->mu_);
            engine->inner_.changing = false;
            engine->wake_locked();
        }
    } ended{this};
    change();
    co_return true;
}

void InProcessBackend::lockdown_for_connect(std::uint64_t generation, KillSwitchTarget target) {
    std::lock_guard lock(mu_);
    if (inner_.generation != generation || !inner_.kill_switch || target.server_ips.empty()) return;
    const bool fresh = !inner_.firewall_guard;
    if (engage_target_locked(target) && fresh) inner_.lockdown_by_connect = true;
}

bool InProcessBackend::engage_target_locked(const KillSwitchTarget& target) {
    if (inner_.firewall_guard && inner_.lockdown_target == target) return true;
    auto guard = options_.kill_switch->engage(target);
    if (!guard) return false;
    // A lockdown in force was replaced, not lifted: its own lift must not run.
    inner_.firewall_guard = std::move(guard);
    inner_.lockdown_target = target;
    return true;
}

// Every step runs under the connect deadline: lookups end at it, system
// programs end at the runner's time-out, and a bring-up that finishes late is
// torn down. The engine never stays connecting.
asio::awaitable<InProcessBackend::BringUp> InProcessBackend::bring_up(VpnConfig config, std::uint64_t generation,
                                                                     std::shared_ptr<BringUpHalt> halt, Account account) {
    const Attempt attempt{std::move(halt), account, late_text(config)};
    BringUp out;
    auto servers = co_await find_servers(config, attempt);
    if (!servers) {
        out.handle = std::move(servers).error();
        co_return out;
    }
    out.server_ips = servers->addresses;
    // The lockdown goes in before anything of the tunnel does: a server
    // switch leaves no moment in which traffic passes outside a tunnel.
    lockdown_for_connect(generation, early_lockdown(config, out.server_ips));
    auto plan = co_await resolve_split_plan(attempt);
    if (!plan) {
        out.handle = std::move(plan).error();
        co_return out;
    }
    auto executor = co_await asio::this_coro::executor;
    auto ctx = bring_up_context(executor, generation, attempt, std::move(*plan), std::move(*servers));
    auto handle = co_await bring_up_tunnel(std::move(config), std::move(ctx));
    out.handle = co_await unless_late(std::move(handle), attempt);
    co_return out;
}

asio::awaitable<Result<FoundServers>> InProcessBackend::find_servers(const VpnConfig& config, const Attempt& attempt) {
    // A WireGuard endpoint is an address already: nothing is looked up.
    if (std::holds_alternative<WgConfig>(config)) co_return co_await server_addresses(config, nullptr);
    auto looked_up =
        co_await bounded(*attempt.halt, server_addresses(config, lookups_now(attempt.account), attempt.account));
    if (!looked_up) {
        if (auto halted = halted_at(looked_up.error(), "resolving the server addresses", attempt.late))
            co_return std::move(*halted);
        // Nothing to connect to: fails with its cause before the kill
        // switch, which would refuse a lockdown for no server.
        logger.warn("VPN: {}", looked_up.error().message);
        co_return std::move(looked_up).error();
    }
    co_return looked_up;
}

asio::awaitable<Result<SplitPlan>> InProcessBackend::resolve_split_plan(const Attempt& attempt) {
    auto snapshot = policy_snapshot();
    // With the kill switch on the lockdown is in force by now: these lookups
    // go past a local stub.
    auto rules_resolver = lookups_now(attempt.account);
    auto effective = co_await bounded(
        *attempt.halt, resolve_domain_rules(std::move(snapshot), std::move(rules_resolver), attempt.account));
    if (!effective) {
        if (auto halted = halted_at(effective.error(), "resolving the domain split rules", attempt.late))
            co_return std::move(*halted);
        co_return std::move(effective).error();
    }
    co_return build_split_plan(*effective);
}

BringUpContext InProcessBackend::bring_up_context(asio::any_io_executor executor, std::uint64_t generation,
                                                  const Attempt& attempt, SplitPlan plan, FoundServers found) {
    BringUpContext ctx;
    ctx.executor = std::move(executor);
    ctx.plan = std::move(plan);
    ctx.deadline = attempt.halt->deadline;
    {
        std::lock_guard lock(mu_);
        ctx.connect_timeout = inner_.connect_timeout;
    }
    ctx.counters = counters_;
    ctx.halted = [halt = attempt.halt, late = attempt.late] { return halt->check(late); };
    ctx.halt = attempt.halt;
    ctx.account = attempt.account;
    ctx.network_steps = network_steps(generation);
    ctx.found = std::move(found);
    return ctx;
}

asio::awaitable<Result<EngineHandle>> InProcessBackend::bring_up_tunnel(VpnConfig config, BringUpContext ctx) {
    if (const auto* wg = std::get_if<WgConfig>(&config)) {
        auto handle = options_.wireguard(*wg, ctx);
        if (!handle && handle.error().is(EngineFailure::Late))
            logger.warn("VPN: connect deadline passed while the tunnel came up");
        co_return handle;
    }
    if (auto* ss = std::get_if<SsConfig>(&config)) {
        // Named, not a temporary in the co_await: GCC 12 destroys those twice.
        SsBringUpOptions service{options_.shadowsocks, options_.install_routing, options_.apply_dns,
                                 options_.ss_startup_wait, options_.cancel_wait};
        co_return co_await bring_up_shadowsocks(std::move(*ss), std::move(ctx), std::move(service));
    }
    co_return co_await options_.external(std::move(config), std::move(ctx));
}

asio::awaitable<Result<EngineHandle>> InProcessBackend::unless_late(Result<EngineHandle> handle,
                                                                    const Attempt& attempt) {
    if (!handle || rt::Clock::now() <= attempt.halt->deadline) co_return handle;
    auto late = timed_out("the tunnel came up", attempt.late);
    co_await stop_tunnel(Tunnel::of(std::move(handle).value()));
    co_return late;
}

Result<InProcessBackend::Claim> InProcessBackend::claim_connect(std::optional<rt::Clock::time_point> deadline) {
    Claim claim;
    {
        std::lock_guard lock(mu_);
        if (inner_.state == ConnectionState::Connecting || inner_.state == ConnectionState::Connected)
            return err("Already connected");
        if (inner_.busy()) return err(EngineFailure::Busy, std::string(ENGINE_BUSY));
        claim.generation = ++inner_.generation;
        inner_.state = ConnectionState::Connecting;
        inner_.last_error.reset();
        claim.deadline = deadline ? *deadline
                                  : rt::deadline_after(std::chrono::duration_cast<rt::Clock::duration>(inner_.connect_timeout));
        claim.halt = std::make_shared<BringUpHalt>(claim.deadline);
        inner_.bringing_up = true;
        inner_.halt = claim.halt;
        inner_.lockdown_by_connect = false;
    }
    counters_->rx = 0;
    counters_->tx = 0;
    return claim;
}

std::shared_ptr<HostResolver> InProcessBackend::lookups_now(Account account) {
    std::lock_guard lock(mu_);
    if (!inner_.firewall_guard) return options_.resolver;
    return paced_resolver(options_.lockdown_resolver, options_.lockdown_pace, account);
}

SplitPolicy InProcessBackend::policy_snapshot() {
    std::lock_guard lock(mu_);
    return inner_.split_policy;
}

KillSwitchTarget InProcessBackend::tunnel_target_locked() const {
    return {inner_.server_ips, inner_.tunnel_address, inner_.tunnel_interface};
}

std::optional<UndoAction> InProcessBackend::engage_locked() {
    auto target = tunnel_target_locked();
    auto guard = options_.kill_switch->engage(target);
    if (guard) inner_.lockdown_target = target;
    return guard;
}

asio::awaitable<Result<void>> InProcessBackend::finish_connect(std::uint64_t generation, Result<EngineHandle> bring_up,
                                                               std::vector<text::IpAddress> server_ips) {
    Tunnel displaced;
    Tunnel unprotected;
    std::optional<asio::awaitable<void>> task_ended;
    {
        std::unique_lock lock(mu_);
        if (inner_.generation != generation) {
            lock.unlock();
            co_return co_await drop_superseded(std::move(bring_up));
        }
        if (!bring_up) co_return fail_connect_locked(std::move(bring_up).error());
        displaced = install_locked(std::move(bring_up).value(), std::move(server_ips));
        // The lockdown engaged early now also lets the tunnel itself through.
        if (inner_.kill_switch && !engage_target_locked(tunnel_target_locked()))
            unprotected = take_unprotected_locked();
        if (inner_.state == ConnectionState::Connected) task_ended.emplace(inner_.task->wait_finished());
        end_bring_up_locked();
    }
    if (task_ended) {
        auto executor = co_await asio::this_coro::executor;
        auto watch = watch_tunnel(weak_from_this(), generation, std::move(*task_ended));
        (void)rt::spawn(executor, std::move(watch));
    }
    if (!displaced.empty()) {
        logger.warn("VPN: a tunnel was still installed when a new one came up — tearing the old one down");
        co_await stop_tunnel(std::move(displaced));
    }
    if (unprotected.empty()) co_return ok();
    co_await stop_tunnel(std::move(unprotected));
    co_return err(std::string(KILL_SWITCH_ENGAGE_FAILED));
}

asio::awaitable<Result<void>> InProcessBackend::drop_superseded(Result<EngineHandle> bring_up) {
    logger.info("VPN: bring-up superseded by a newer request — abandoning it");
    if (bring_up) co_await stop_tunnel(Tunnel::of(std::move(bring_up).value()));
    {
        // Only now may the operation that overtook it go on.
        std::lock_guard lock(mu_);
        end_bring_up_locked();
    }
    co_return err(std::string(CONNECTION_SUPERSEDED));
}

Result<void> InProcessBackend::fail_connect_locked(Error error) {
    inner_.state = ConnectionState::Error;
    inner_.last_error = error.message;
    // A lockdown this connect engaged goes with it; one kept from before
    // stays.
    if (inner_.lockdown_by_connect) lift_locked();
    end_bring_up_locked();
    return error;
}

InProcessBackend::Tunnel InProcessBackend::install_locked(EngineHandle h, std::vector<text::IpAddress> server_ips) {
    inner_.state = ConnectionState::Connected;
    inner_.connected_since_ms = now_unix_ms();
    // Values still present here would belong to a tunnel nobody can reach
    // any more: they are stopped and undone, never dropped.
    auto displaced = take_tunnel_locked();
    inner_.stop = std::move(h.stop);
    inner_.task = std::move(h.task);
    inner_.cleanup = std::move(h.cleanup);
    inner_.server_ips = std::move(server_ips);
    inner_.tunnel_address = h.tunnel_address;
    inner_.tunnel_interface = h.tunnel_interface;
    inner_.restarting = std::move(h.restarting);
    return displaced;
}

InProcessBackend::Tunnel InProcessBackend::take_unprotected_locked() {
    // A tunnel without the lockdown the user asked for must not pass for
    // connected: it is taken down and the connect fails, as a failed
    // bring-up does.
    if (inner_.lockdown_by_connect) lift_locked();
    logger.warn(
        "VPN(ks): kill switch enabled but firewall lockdown could not be engaged (need privileges / known "
        "server IP) — taking the tunnel down");
    auto unprotected = take_tunnel_locked();
    inner_.state = ConnectionState::Error;
    inner_.last_error = std::string(KILL_SWITCH_ENGAGE_FAILED);
    inner_.connected_since_ms.reset();
    return unprotected;
}

InProcessBackend::Tunnel InProcessBackend::take_tunnel_locked() {
    Tunnel taken;
    taken.stop = std::exchange(inner_.stop, std::nullopt);
    taken.task = std::exchange(inner_.task, std::nullopt);
    taken.cleanup = std::exchange(inner_.cleanup, {});
    return taken;
}

asio::awaitable<void> InProcessBackend::stop_tunnel(Tunnel tunnel) {
    co_await stop_engine(std::move(tunnel.stop), std::move(tunnel.cleanup), std::move(tunnel.task));
}

asio::awaitable<void> InProcessBackend::stop_engine(std::optional<StopSender> stop, UndoList cleanup,
                                                    std::optional<TunnelTask> task) {
    const bool signalled = stop.has_value();
    if (stop) (void)stop->send();
    if (task) {
        if (!signalled) task->cancel();
        // The task's outcome, an abnormal end and an expired wait are all
        // the same here: tear-down goes on.
        (void)co_await rt::timeout(signalled ? options_.stop_wait : options_.cancel_wait, task->join());
        if (signalled && !task->is_finished()) {
            // The routes and DNS it runs over must not go while it still runs.
            logger.warn("VPN: tunnel task did not stop in time — cancelling it");
            task->cancel();
            (void)co_await rt::timeout(options_.cancel_wait, task->join());
        }
        if (!task->is_finished())
            logger.warn("VPN: tunnel task still running after cancellation — undoing its changes anyway");
    }
    run_last_first(cleanup);
}

asio::awaitable<Result<void>> InProcessBackend::disconnect() {
    auto executor = co_await asio::this_coro::executor;
    StateTold told{this, executor};
    Tunnel taken;
    {
        std::lock_guard lock(mu_);
        if (inner_.state == ConnectionState::Disconnected) co_return ok();
        ++inner_.generation;
        inner_.state = ConnectionState::Disconnecting;
        taken = take_tunnel_locked();
        inner_.restarting.reset();
        // A bring-up under way stops at its next step and undoes itself.
        if (inner_.halt) inner_.halt->cancel();
        ++inner_.tearing_down;
        // A connect still waiting to be admitted is overtaken too.
        wake_locked();
    }
    co_await stop_tunnel(std::move(taken));
    // A change the tunnel began runs to its end before the lockdown is lifted.
    auto settled = [this] { return !inner_.bringing_up && !inner_.changing; };
    (void)co_await wait_until(settled);

    {
        std::lock_guard lock(mu_);
        end_tear_down_locked();
    }
    // Returns once every tear-down under way has ended, not only this one.
    (void)co_await wait_until([this] { return inner_.tearing_down == 0; });
    co_return ok();
}

void InProcessBackend::end_tear_down_locked() {
    --inner_.tearing_down;
    if (inner_.tearing_down == 0 && inner_.state == ConnectionState::Disconnecting) {
        // The lift comes after every tunnel is down, a lost one's undo
        // included; no connect can come between (it waits for them).
        lift_locked();
        inner_.state = ConnectionState::Disconnected;
        inner_.connected_since_ms.reset();
        inner_.last_error.reset();
        inner_.server_ips.clear();
        inner_.tunnel_address.reset();
        inner_.tunnel_interface.reset();
    }
    wake_locked();
}

asio::awaitable<void> InProcessBackend::watch_tunnel(std::weak_ptr<InProcessBackend> engine, std::uint64_t generation,
                                                     asio::awaitable<void> task_ended) {
    // The task's end is the one event a tunnel reports so far.
    co_await std::move(task_ended);
    auto executor = co_await asio::this_coro::executor;
    if (auto alive = engine.lock()) {
        alive->tunnel_ended(generation);
        // The watch is its connect's: a lost tunnel of an untold connect is
        // told with the state.
        alive->tell_state_later(executor);
    }
}

void InProcessBackend::tell_state_later(const asio::any_io_executor& ex) {
    const auto* request = log::current_request();
    if (!request || !request->untold()) return;
    {
        std::lock_guard lock(mu_);
        ++inner_.untold_requests;
        if (std::exchange(inner_.state_line_due, true)) return;
    }
    // Not the request's: this line speaks for no account and is always told.
    (void)rt::spawn(rt::without_lines(ex), state_line(weak_from_this(), options_.state_line_after));
}

asio::awaitable<void> InProcessBackend::state_line(std::weak_ptr<InProcessBackend> engine, rt::Clock::duration after) {
    co_await rt::sleep(after);
    if (auto alive = engine.lock()) alive->tell_state_in_force();
}

void InProcessBackend::tell_state_in_force() {
    // Written under the lock, as the toggles' own lines are: a told change
    // cannot come between the state read and its line, so the log's order
    // is the state's.
    std::lock_guard lock(mu_);
    const std::size_t untold = std::exchange(inner_.untold_requests, 0);
    inner_.state_line_due = false;
    std::string lockdown = "no lockdown";
    if (inner_.firewall_guard)
        lockdown = inner_.lockdown_target
                       ? fmt::format("lockdown engaged ({} server IP(s))", inner_.lockdown_target->server_ips.size())
                       : std::string("lockdown engaged");
    logger.info("VPN(ks): in force now: {}, {} ({} request(s) since the last one told that changed them were logged "
                "at debug level only)",
                json_name(inner_.state), lockdown, untold);
}

void InProcessBackend::tunnel_ended(std::uint64_t generation) {
    UndoList cleanup;
    {
        std::lock_guard lock(mu_);
        // A disconnect or a newer connect raised the generation: the tunnel
        // is theirs to undo.
        if (inner_.generation != generation || inner_.state != ConnectionState::Connected) return;
        logger.warn("VPN: the tunnel ended by itself — marking the connection lost and undoing its changes");
        inner_.state = ConnectionState::Error;
        inner_.last_error = std::string(CONNECTION_LOST);
        inner_.connected_since_ms.reset();
        inner_.stop.reset();
        inner_.task.reset();
        inner_.restarting.reset();
        cleanup = std::exchange(inner_.cleanup, {});
        // Counted as a tear-down: a connect waits for the undo.
        ++inner_.tearing_down;
    }
    run_last_first(cleanup);
    std::lock_guard lock(mu_);
    end_tear_down_locked();
}

asio::awaitable<VpnStatus> InProcessBackend::status() {
    std::lock_guard lock(mu_);
    VpnStatus s;
    s.state = inner_.state;
    // A tunnel set up anew has none of its routes until it is up again.
    if (s.state == ConnectionState::Connected && inner_.restarting && inner_.restarting->load())
        s.state = ConnectionState::Connecting;
    s.bytes_rx = counters_->rx.load();
    s.bytes_tx = counters_->tx.load();
    s.connected_since_ms = inner_.connected_since_ms;
    s.error = inner_.last_error;
    s.kill_switch = inner_.kill_switch;
    co_return s;
}

asio::awaitable<Result<void>> InProcessBackend::set_kill_switch(bool enabled) {
    auto executor = co_await asio::this_coro::executor;
    StateTold told{this, executor};
    {
        std::lock_guard lock(mu_);
        inner_.kill_switch = enabled;
    }
    // The lockdown never comes or goes between the steps of a change the
    // tunnel made (openvpn's restart): it waits for its end.
    for (;;) {
        auto no_change = [this] { return !inner_.changing; };
        (void)co_await wait_until(no_change);
        std::lock_guard lock(mu_);
        if (inner_.changing) continue;
        // A later call has the last word.
        if (inner_.kill_switch != enabled) co_return ok();
        if (enabled) {
            if (inner_.state != ConnectionState::Connected || inner_.firewall_guard) co_return ok();
            if (inner_.server_ips.empty()) co_return err("kill switch: no known server endpoint — reconnect to enable");
            inner_.firewall_guard = engage_locked();
            if (!inner_.firewall_guard) co_return err(std::string(KILL_SWITCH_ENGAGE_FAILED));
            co_return ok();
        }
        if (inner_.firewall_guard)
            lift_locked();
        else
            // A lockdown a crashed run left behind has no guard here; the lift
            // does nothing where none is in force.
            options_.kill_switch->lift();
        co_return ok();
    }
}

asio::awaitable<Result<void>> InProcessBackend::set_split_policy(SplitPolicy policy) {
    std::lock_guard lock(mu_);
    inner_.split_policy = std::move(policy);
    co_return ok();
}

asio::awaitable<SplitPolicy> InProcessBackend::get_split_policy() {
    std::lock_guard lock(mu_);
    co_return inner_.split_policy;
}

asio::awaitable<Result<void>> InProcessBackend::set_connect_timeout(ConnectTimeout timeout) {
    std::lock_guard lock(mu_);
    inner_.connect_timeout = timeout;
    co_return ok();
}

asio::awaitable<ConnectTimeout> InProcessBackend::get_connect_timeout() {
    std::lock_guard lock(mu_);
    co_return inner_.connect_timeout;
}

}  // namespace qirv::vpn::in_process
