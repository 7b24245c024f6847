/*
 * Starts an external VPN program and turns its supervisor's first report into an EngineHandle.
 * Each bring-up prepares the command, creates a stop and a ready channel, spawns the supervisor
 * with one end of each, and hands the other ends to settle. There the undo list either moves into
 * the handle or is run before the error is returned, so a caller that gets an error has nothing to
 * undo.
 */
#include "vpn/in_process/external.h"

#include "core/log.h"
#include "runtime/task.h"
#include "vpn/in_process/openconnect.h"
#include "vpn/in_process/openvpn.h"

#include <fmt/format.h>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::backend"};

// Waits for the supervisor's report and settles the bring-up.
asio::awaitable<Result<EngineHandle>> settle(std::string_view tag, std::string_view name, ReadyReceiver ready,
                                             StopSender stop, TunnelTask task, UndoList cleanup,
                                             rt::Clock::time_point deadline) {
    // Two results are nested: the outer one says whether a report came at all, the inner one
    // whether the supervisor got the tunnel up.
    auto report = co_await rt::timeout_at(deadline, ready.recv());
    if (report && *report) {
        logger.info("VPN({}): [3/3] tunnel up \xe2\x80\x94 connected", tag);
        EngineHandle h;
        // The sender has to live on in the handle, because dropping it asks the supervisor to end
        // just as sending does.
        h.stop.emplace(std::move(stop));
        h.task = std::move(task);
        h.cleanup = std::move(cleanup);
        h.tunnel_address = (*report)->address;
        h.tunnel_interface = (*report)->device;
        co_return h;
    }
    if (report) {
        auto failure = std::move(*report).error();
        logger.error("VPN({}): bring-up failed \xe2\x80\x94 {}", tag, failure.message);
        // The task is cancelled before the undo actions run, and the supervisor's own error is
        // what the caller gets.
        task.cancel();
        run_last_first(cleanup);
        co_return failure;
    }
    // The deadline and a channel closed without a report both arrive as errors here; the message
    // text is what tells them apart.
    if (report.error().message == rt::DEADLINE_ELAPSED) {
        // The supervisor is asked to stop and given up to EXTERNAL_STOP_WAIT to finish before the
        // system changes are undone, so this return can come about 8 s after the deadline.
        logger.error("VPN({}): timed out waiting for tunnel", tag);
        (void)stop.send();
        (void)co_await rt::timeout(EXTERNAL_STOP_WAIT, task.join());
        run_last_first(cleanup);
        co_return err("connection timed out");
    }
    // The ready sender went away without a report, so there is no supervisor error to pass on and
    // a general one is made.
    task.cancel();
    run_last_first(cleanup);
    co_return err(fmt::format("{} supervisor exited unexpectedly", name));
}

}  // namespace

asio::awaitable<Result<EngineHandle>> bring_up_openvpn(OpenVpnConfig config, BringUpContext ctx) {
    logger.info("VPN(ovpn): [1/3] preparing profile");
    auto prepared = start_openvpn(config, ctx.plan);
    // Nothing has been spawned yet, so the error goes straight back without passing through
    // settle.
    if (!prepared) co_return std::move(prepared).error();
    logger.info("VPN(ovpn): [2/3] launching openvpn, awaiting tunnel");
    auto stop = rt::oneshot<void>();
    auto ready = rt::oneshot<Result<TunnelUp>>();
    // The supervisor gets the receiving end of stop and the sending end of ready; this side keeps
    // the opposite ends for settle.
    TunnelTask task =
        rt::spawn(ctx.executor, supervise_openvpn(std::move(prepared->command), std::move(stop.second),
                                                  std::move(ready.first)));
    co_return co_await settle("ovpn", "openvpn", std::move(ready.second), std::move(stop.first), std::move(task),
                              std::move(prepared->cleanup), ctx.deadline);
}

asio::awaitable<Result<EngineHandle>> bring_up_openconnect(OpenConnectConfig config, BringUpContext ctx) {
    logger.info("VPN(occ): [1/3] preparing connection");
    // Preparation runs against the same fixed deadline that settle uses later, so time spent here
    // shortens the wait for the tunnel: if 20 s of 30 s go by, 10 s are left.
    auto prepared = co_await prepare_openconnect(std::move(config), ctx.plan, ctx.deadline);
    if (!prepared) co_return std::move(prepared).error();
    logger.info("VPN(occ): [2/3] launching openconnect, awaiting tunnel");
    auto stop = rt::oneshot<void>();
    auto ready = rt::oneshot<Result<TunnelUp>>();
    TunnelTask task = rt::spawn(ctx.executor, supervise_openconnect(std::move(prepared->command),
                                                                    std::move(prepared->password),
                                                                    std::move(stop.second), std::move(ready.first)));
    co_return co_await settle("occ", "openconnect", std::move(ready.second), std::move(stop.first), std::move(task),
                              std::move(prepared->cleanup), ctx.deadline);
}

asio::awaitable<Result<EngineHandle>> bring_up_external(VpnConfig config, BringUpContext ctx) {
    if (auto* ovpn = std::get_if<OpenVpnConfig>(&config)) {
        auto c = std::move(*ovpn);
        co_return co_await bring_up_openvpn(std::move(c), std::move(ctx));
    }
    if (auto* oc = std::get_if<OpenConnectConfig>(&config)) {
        auto c = std::move(*oc);
        co_return co_await bring_up_openconnect(std::move(c), std::move(ctx));
    }
    // Reached by a configuration of another kind, before anything is prepared or started.
    co_return err("not a tunnel of an external program");
}

}  // namespace qirv::vpn::in_process
