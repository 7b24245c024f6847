/*
 * Keeps the state of one in-process tunnel under a mutex. claim_connect hands out a generation
 * number, and finish_connect installs the bring-up's result only if that number is still current.
 * disconnect raises the number too, takes the engine values out under the lock and stops the
 * engine with the lock released. The firewall guard is held apart from the tunnel's clean-up list,
 * so the lockdown can outlive the engine.
 */
#include "vpn/in_process/backend.h"

#include "core/log.h"

#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::backend"};

std::uint64_t now_unix_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// The tunnel values taken out of the engine state together.
struct Tunnel {
    std::optional<StopSender> stop;
    std::optional<TunnelTask> task;
    UndoList cleanup;

    // A clean-up list alone makes this non-empty, because its changes still have to be undone.
    bool empty() const { return !stop && !task && cleanup.empty(); }
};

}  // namespace

InProcessBackend::InProcessBackend(EngineOptions options) : options_(std::move(options)) {
    // Filled in once here, so engage_locked and set_kill_switch can use the kill switch without a
    // null test.
    if (!options_.kill_switch) options_.kill_switch = system_kill_switch(platform::system_process_runner());
}

std::shared_ptr<InProcessBackend> new_in_process_backend() { return std::make_shared<InProcessBackend>(); }

std::uint64_t InProcessBackend::generation() {
    std::lock_guard lock(mu_);
    return inner_.generation;
}

asio::awaitable<Result<void>> InProcessBackend::connect(VpnConfig config) {
    (void)config;
    co_return err(std::string(CONNECT_NOT_AVAILABLE));
}

// Refuses only while Connecting or Connected, so a connect may start during a running disconnect
// or after an error. If the generation is 4, the claim gets 5; a disconnect then makes it 6, and
// finish_connect called with 5 gives up. The deadline is fixed here, so a later
// set_connect_timeout does not move it.
Result<InProcessBackend::Claim> InProcessBackend::claim_connect() {
    Claim claim;
    {
        std::lock_guard lock(mu_);
        if (inner_.state == ConnectionState::Connecting || inner_.state == ConnectionState::Connected)
            return err("Already connected");
        claim.generation = ++inner_.generation;
        inner_.state = ConnectionState::Connecting;
        inner_.last_error.reset();
        claim.deadline =
            rt::deadline_after(std::chrono::duration_cast<rt::Clock::duration>(inner_.connect_timeout));
    }
    counters_->rx = 0;
    counters_->tx = 0;
    return claim;
}

SplitPolicy InProcessBackend::policy_snapshot() {
    std::lock_guard lock(mu_);
    return inner_.split_policy;
}

// The caller must hold mu_ and must have set the server addresses and tunnel fields first, as the
// target is copied from them. An empty result means that no lockdown was engaged.
std::optional<UndoAction> InProcessBackend::engage_locked() {
    KillSwitchTarget target;
    target.server_ips = inner_.server_ips;
    target.tunnel_address = inner_.tunnel_address;
    target.tunnel_interface = inner_.tunnel_interface;
    return options_.kill_switch->engage(target);
}

asio::awaitable<Result<void>> InProcessBackend::finish_connect(std::uint64_t generation, Result<EngineHandle> bring_up,
                                                               std::vector<text::IpAddress> server_ips) {
    Tunnel displaced;
    {
        std::unique_lock lock(mu_);
        // Checked before the outcome of the bring-up, so that a late failure cannot overwrite the
        // state of a newer request.
        if (inner_.generation != generation) {
            // The lock must not be held across a co_await: others would block for the whole stop,
            // and the coroutine might resume on another thread, which may not unlock the mutex.
            lock.unlock();
            logger.info("VPN: bring-up superseded by a newer request — abandoning it");
            if (bring_up) {
                auto h = std::move(bring_up).value();
                std::optional<TunnelTask> task(std::move(h.task));
                co_await stop_engine(std::move(h.stop), std::move(h.cleanup), std::move(task));
            }
            co_return err("connection superseded by a newer request");
        }
        if (!bring_up) {
            inner_.state = ConnectionState::Error;
            inner_.last_error = bring_up.error().message;
            co_return std::move(bring_up).error();
        }
        auto h = std::move(bring_up).value();
        inner_.state = ConnectionState::Connected;
        inner_.connected_since_ms = now_unix_ms();
        // Values still present here would belong to a tunnel nobody can reach
        // any more: they are stopped and undone below, never dropped.
        displaced.stop = std::exchange(inner_.stop, std::move(h.stop));
        displaced.task = std::exchange(inner_.task, std::move(h.task));
        displaced.cleanup = std::exchange(inner_.cleanup, std::move(h.cleanup));
        // These three fields have to be in place before engage_locked reads them below.
        inner_.server_ips = std::move(server_ips);
        inner_.tunnel_address = h.tunnel_address;
        inner_.tunnel_interface = h.tunnel_interface;
        // A guard already in force is kept; replacing it would discard the means to lift that
        // lockdown.
        if (inner_.kill_switch && !inner_.firewall_guard) {
            inner_.firewall_guard = engage_locked();
            if (!inner_.firewall_guard)
                logger.warn(
                    "VPN(ks): kill switch enabled but firewall lockdown could not be engaged (need privileges / known "
                    "server IP)");
        }
    }
    if (!displaced.empty()) {
        logger.warn("VPN: a tunnel was still installed when a new one came up — tearing the old one down");
        co_await stop_engine(std::move(displaced.stop), std::move(displaced.cleanup), std::move(displaced.task));
    }
    co_return ok();
}

// Signals the task, waits, cancels it if needed, waits again, then undoes the changes. With a stop
// sender the waits add up to at most stop_wait plus cancel_wait. Without one the task is cancelled
// at once and only cancel_wait applies.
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
    // Runs even when there was no task, since a clean-up list can arrive alone.
    run_last_first(cleanup);
}

asio::awaitable<Result<void>> InProcessBackend::disconnect() {
    Tunnel taken;
    std::uint64_t mine = 0;
    {
        std::lock_guard lock(mu_);
        // Only Disconnected returns early. From Connecting there may be no engine to stop yet, but
        // the raised generation makes finish_connect stop it on arrival.
        if (inner_.state == ConnectionState::Disconnected) co_return ok();
        mine = ++inner_.generation;
        inner_.state = ConnectionState::Disconnecting;
        // A moved-from optional still counts as holding a value, so exchange is used to leave the
        // shared fields truly empty.
        taken.stop = std::exchange(inner_.stop, std::nullopt);
        taken.task = std::exchange(inner_.task, std::nullopt);
        taken.cleanup = std::exchange(inner_.cleanup, {});
    }
    co_await stop_engine(std::move(taken.stop), std::move(taken.cleanup), std::move(taken.task));

    // The lift runs under the lock, after the tunnel is down: a newer connect
    // can then neither record our lockdown as the firewall's own policy nor
    // have its fresh lockdown removed by this lift.
    std::lock_guard lock(mu_);
    if (auto guard = std::exchange(inner_.firewall_guard, std::nullopt)) guard->run();
    // claim_connect accepts a connect while the state is Disconnecting, so the generation may have
    // moved on during the wait, say from 6 to 7. The newer request's state is then left alone. If
    // it is still Connecting, neither branch applies and finish_connect engages the lockdown
    // itself.
    if (inner_.generation == mine) {
        inner_.state = ConnectionState::Disconnected;
        inner_.connected_since_ms.reset();
        inner_.last_error.reset();
        inner_.server_ips.clear();
        inner_.tunnel_address.reset();
        inner_.tunnel_interface.reset();
    } else if (inner_.state == ConnectionState::Connected && inner_.kill_switch) {
        // A newer connect came up meanwhile and found our lockdown in force.
        inner_.firewall_guard = engage_locked();
        if (!inner_.firewall_guard)
            logger.warn(
                "VPN(ks): kill switch enabled but firewall lockdown could not be engaged (need privileges / known "
                "server IP)");
    }
    co_return ok();
}

asio::awaitable<VpnStatus> InProcessBackend::status() {
    std::unique_lock lock(mu_);
    // A finished task in state Connected ended by itself, because disconnect takes the task out
    // under the same lock. The loss is noticed when status is called, not at the moment it
    // happens.
    if (inner_.state == ConnectionState::Connected && inner_.task && inner_.task->is_finished()) {
        logger.warn("VPN: tunnel engine exited unexpectedly — marking connection lost");
        inner_.state = ConnectionState::Error;
        inner_.last_error = "connection lost";
        inner_.connected_since_ms.reset();
        // The task has already ended, so it needs no signal or wait. The firewall guard is not
        // touched here, and the lockdown stays in force.
        inner_.stop.reset();
        inner_.task.reset();
        auto cleanup = std::exchange(inner_.cleanup, {});
        // The state and the engine fields were changed first, so a second status call during the
        // clean-up cannot run it twice.
        lock.unlock();
        run_last_first(cleanup);
        lock.lock();
    }
    VpnStatus s;
    // Read after the lock was taken again, so a connect claimed during the clean-up shows as
    // Connecting.
    s.state = inner_.state;
    s.bytes_rx = counters_->rx.load();
    s.bytes_tx = counters_->tx.load();
    s.connected_since_ms = inner_.connected_since_ms;
    s.error = inner_.last_error;
    s.kill_switch = inner_.kill_switch;
    co_return s;
}

asio::awaitable<Result<void>> InProcessBackend::set_kill_switch(bool enabled) {
    std::lock_guard lock(mu_);
    // Recorded before any check, so that a switch enabled while no tunnel is up is engaged by
    // finish_connect later.
    inner_.kill_switch = enabled;
    if (enabled) {
        // Without a connection there is nothing to engage yet, and with a guard the lockdown is
        // already in force; both count as success.
        if (inner_.state != ConnectionState::Connected || inner_.firewall_guard) co_return ok();
        if (inner_.server_ips.empty()) co_return err("kill switch: no known server endpoint — reconnect to enable");
        inner_.firewall_guard = engage_locked();
        if (!inner_.firewall_guard) co_return err("kill switch: could not engage firewall (need privileges)");
        co_return ok();
    }
    // Taking the guard out makes sure that it runs once; a repeated disable goes to the lift
    // below.
    if (auto guard = std::exchange(inner_.firewall_guard, std::nullopt))
        guard->run();
    else
        // A lockdown a crashed run left behind has no guard here; the lift
        // does nothing where none is in force.
        options_.kill_switch->lift();
    co_return ok();
}

asio::awaitable<Result<void>> InProcessBackend::set_split_policy(SplitPolicy policy) {
    std::lock_guard lock(mu_);
    // Only stored here; policy_snapshot hands out a copy, which later changes do not affect.
    inner_.split_policy = std::move(policy);
    co_return ok();
}

asio::awaitable<SplitPolicy> InProcessBackend::get_split_policy() {
    std::lock_guard lock(mu_);
    co_return inner_.split_policy;
}

asio::awaitable<Result<void>> InProcessBackend::set_connect_timeout(ConnectTimeout timeout) {
    std::lock_guard lock(mu_);
    // Takes effect at the next claim_connect, which turns it into a deadline.
    inner_.connect_timeout = timeout;
    co_return ok();
}

asio::awaitable<ConnectTimeout> InProcessBackend::get_connect_timeout() {
    std::lock_guard lock(mu_);
    co_return inner_.connect_timeout;
}

}  // namespace qirv::vpn::in_process
