#include "vpn/in_process/external/external.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "vpn/in_process/system/interfaces.h"
#include "vpn/in_process/system/program_changes.h"
#include "vpn/in_process/external/openconnect/openconnect.h"
#include "vpn/in_process/external/openvpn/openvpn.h"

#include <fmt/format.h>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::external"};

// The halt's own error: cancelled, or past the deadline.
Error halted_error(const BringUpHalt& halt) {
    return halt.check(CONNECTION_TIMED_OUT).value_or(connection_cancelled());
}

// The program's first report, or why there is none; `running` while the
// program still runs and is to be asked to stop.
struct Report {
    Result<TunnelUp> up = err("no report");
    bool running = true;
};

asio::awaitable<Report> wait_for_report(StartedProgram& p, BringUpHalt& halt) {
    auto raced = co_await rt::select_biased(halt.wait_cancelled(), rt::timeout_at(halt.deadline, p.ready.recv()));
    Report out;
    if (raced.index() == 0) {
        logger.warn("VPN({}): bring-up halted \xe2\x80\x94 stopping {}", p.tag, p.name);
        out.up = halted_error(halt);
        co_return out;
    }
    auto report = std::get<1>(std::move(raced));
    if (report) {
        out.up = std::move(*report);
        out.running = out.up.has_value();
        if (!out.up)
            logger.error("VPN({}): bring-up failed \xe2\x80\x94 {}", p.tag,
                         out.up.error().message);
    } else if (report.error().is(rt::Failure::DeadlineElapsed)) {
        logger.error("VPN({}): timed out waiting for tunnel", p.tag);
        out.up = err(EngineFailure::Late, std::string(CONNECTION_TIMED_OUT));
    } else {
        out.up = err(fmt::format("{} supervisor exited unexpectedly", p.name));
        out.running = false;
    }
    co_return out;
}

// What the program handed over before its up goes in now, each change
// recorded before it is made, and so does what it hands over later; the
// undo of what is in place runs before the run folder goes. The failure's
// text, if any.
std::optional<std::string> set_network_up(StartedProgram& p, const BringUpContext& ctx,
                                          const std::shared_ptr<BringUpHalt>& halt) {
    if (!p.network) return std::nullopt;
    p.cleanup.push_back(p.network->undo());
    HaltCheck halted = ctx.halted ? ctx.halted : HaltCheck([halt] { return halt->check(CONNECTION_TIMED_OUT); });
    auto failed = p.network->set_up_first(halted);
    if (failed) logger.error("VPN({}): bring-up failed \xe2\x80\x94 {}", p.tag, *failed);
    return failed;
}

// The IPv4 address the tunnel's device holds, looked up again while the
// program may still be setting it; nothing when it holds none in time or
// the bring-up halts.
asio::awaitable<std::optional<text::IpAddress>> address_on(const std::string& device, BringUpHalt& halt,
                                                            const InterfaceLister& list) {
    const auto until = std::min(rt::deadline_after(TUNNEL_DEVICE_WAIT), halt.deadline);
    for (;;) {
        if (auto address = address_of(list(), device)) co_return address;
        if (halt.cancelled() || rt::Clock::now() + TUNNEL_DEVICE_RETRY > until) co_return std::nullopt;
        auto slept = co_await rt::select_biased(halt.wait_cancelled(), rt::sleep(TUNNEL_DEVICE_RETRY));
        if (slept.index() == 0) co_return std::nullopt;
    }
}

// The device named for the run is the tunnel, and the only one the kill
// switch admits: it must be there. Its address goes into `up`.
asio::awaitable<Result<void>> learn_device_address(const StartedProgram& p, TunnelUp& up, BringUpHalt& halt) {
    if (!up.device || !p.list) co_return ok();
    auto address = co_await address_on(*up.device, halt, p.list);
    if (halt.cancelled()) {
        logger.warn("VPN({}): bring-up halted \xe2\x80\x94 stopping {}", p.tag, p.name);
        co_return halted_error(halt);
    }
    if (address) {
        up.address = address;
        co_return ok();
    }
    if (!device_exists(*up.device)) {
        const std::string failure =
            fmt::format("{} reported the tunnel up, but its device {} is missing", p.name, *up.device);
        logger.error("VPN({}): bring-up failed \xe2\x80\x94 {}", p.tag, failure);
        co_return err(failure);
    }
    logger.warn("VPN({}): the tunnel device {} holds no IPv4 address", p.tag, *up.device);
    co_return ok();
}

EngineHandle hand_back(StartedProgram& p, const TunnelUp& up) {
    logger.info("VPN({}): [3/3] tunnel up \xe2\x80\x94 connected", p.tag);
    EngineHandle h;
    h.stop.emplace(std::move(p.stop));
    h.task = std::move(p.task);
    h.cleanup = std::move(p.cleanup);
    h.tunnel_address = up.address;
    h.tunnel_interface = up.device;
    h.restarting = std::move(p.restarting);
    return h;
}

// A failed bring-up leaves nothing: a program that still runs is asked to
// stop and waited for (it puts back its own changes meanwhile); a
// supervisor that has reported a failure, or ended without a report, is
// cancelled and waited for. Then the bring-up's own changes are undone.
asio::awaitable<void> clean_up(StartedProgram& p, bool running) {
    if (running)
        (void)p.stop.send();
    else
        p.task.cancel();
    auto joined = co_await rt::timeout(EXTERNAL_STOP_WAIT, p.task.join());
    if (running && !joined) p.task.cancel();
    run_last_first(p.cleanup);
}

InterfaceLister lister(const BringUpContext& ctx) {
    if (!kill_switch_needs_device()) return nullptr;
    return ctx.interfaces ? ctx.interfaces : InterfaceLister(interface_addresses);
}

// Where the network the program hands over goes in, over the connect's own
// steps: nothing else may set it up. Null where it hands none over.
Result<std::shared_ptr<TunnelNetwork>> network_for(bool hands_over, std::string tag, std::string name,
                                                   const BringUpContext& ctx) {
    if (!hands_over) return std::shared_ptr<TunnelNetwork>();
    if (!ctx.network_steps) {
        logger.error("VPN({}): {} hands its network over, and the bring-up was given no steps to set it up", tag,
                     name);
        return err(std::string(NO_NETWORK_STEPS));
    }
    return std::make_shared<TunnelNetwork>(std::move(tag), std::move(name), ctx.network_steps);
}

}  // namespace

asio::awaitable<Result<EngineHandle>> finish_external_bring_up(StartedProgram program, const BringUpContext& ctx) {
    auto halt = ctx.halt ? ctx.halt : std::make_shared<BringUpHalt>(ctx.deadline);
    auto report = co_await wait_for_report(program, *halt);
    if (!report.up) {
        auto why = std::move(report.up).error();
        co_await clean_up(program, report.running);
        co_return why;
    }
    TunnelUp up = std::move(*report.up);
    if (auto failed = set_network_up(program, ctx, halt)) {
        auto why = err(std::move(*failed));
        co_await clean_up(program, true);
        co_return why;
    }
    auto learned = co_await learn_device_address(program, up, *halt);
    if (!learned) {
        auto why = std::move(learned).error();
        co_await clean_up(program, true);
        co_return why;
    }
    co_return hand_back(program, up);
}

asio::awaitable<Result<EngineHandle>> bring_up_openvpn(OpenVpnConfig config, BringUpContext ctx) {
    logger.info("VPN(ovpn): [1/3] preparing profile");
    auto prepared = start_openvpn(config, ctx.plan, ctx.found);
    if (!prepared) co_return std::move(prepared).error();
    if (auto why = ctx.halted ? ctx.halted() : std::nullopt) {
        run_last_first(prepared->cleanup);
        co_return std::move(*why);
    }
    // Linux: openvpn hands its routes and DNS over and the engine sets them
    // up (finish_external_bring_up). Otherwise what openvpn changes is known
    // before it runs, and put back however it ends.
    auto network = network_for(prepared->hand_over.has_value(), "ovpn", "openvpn", ctx);
    if (!network) {
        run_last_first(prepared->cleanup);
        co_return std::move(network).error();
    }
    std::shared_ptr<ProgramChanges> changes;
    if (!prepared->hand_over) {
        changes = ProgramChanges::begin("ovpn", system_access());
        prepared->cleanup.push_back(ProgramChanges::undo(changes));
    }
    // A failure names no more than the profile's remotes.
    auto judge = std::make_shared<OpenVpnJudge>(prepared->device, changes, std::move(prepared->hand_over),
                                                openvpn_remotes(config.config));
    logger.info("VPN(ovpn): [2/3] launching openvpn, awaiting tunnel");
    auto stop = rt::oneshot<void>();
    auto ready = rt::oneshot<Result<TunnelUp>>();
    TunnelReports reports{*network, std::make_shared<std::atomic<bool>>(false)};
    auto restarting = reports.restarting;
    TunnelTask task =
        rt::spawn(ctx.executor, supervise_openvpn(std::move(prepared->command), std::move(stop.second),
                                                  std::move(ready.first), std::move(judge), std::move(reports)));
    StartedProgram started{"ovpn", "openvpn", std::move(ready.second), std::move(stop.first), std::move(task),
                           std::move(prepared->cleanup), lister(ctx), std::move(*network), std::move(restarting)};
    co_return co_await finish_external_bring_up(std::move(started), ctx);
}

asio::awaitable<Result<EngineHandle>> bring_up_openconnect(OpenConnectConfig config, BringUpContext ctx) {
    logger.info("VPN(occ): [1/3] preparing connection");
    // What a failure names: the gateway as configured, never a program's line.
    ServerName server{config.server, openconnect_port(config.port)};
    const auto reconnect_timeout = openconnect_reconnect_timeout(ctx.connect_timeout);
    auto prepared = co_await prepare_openconnect(std::move(config), ctx.plan, ctx.found, ctx.deadline,
                                                 reconnect_timeout, ctx.halt);
    if (!prepared) co_return std::move(prepared).error();
    if (auto why = ctx.halted ? ctx.halted() : std::nullopt) {
        run_last_first(prepared->cleanup);
        co_return std::move(*why);
    }
    // With our script openconnect changes no route and no DNS: it hands its
    // network over, and finish_external_bring_up sets it up; it tells of its
    // tries to get a lost session back too, and the status says connecting
    // meanwhile.
    auto network = network_for(prepared->script_mark.has_value(), "occ", "openconnect", ctx);
    if (!network) {
        run_last_first(prepared->cleanup);
        co_return std::move(network).error();
    }
    auto judge = std::make_shared<OpenConnectJudge>(std::move(server), prepared->script_mark, prepared->device, ctx.plan);
    logger.info("VPN(occ): [2/3] launching openconnect, awaiting tunnel");
    auto stop = rt::oneshot<void>();
    auto ready = rt::oneshot<Result<TunnelUp>>();
    auto restarting = prepared->script_mark ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    TunnelReports reports{*network, restarting};
    TunnelTask task = rt::spawn(
        ctx.executor, supervise_openconnect(std::move(prepared->command), std::move(prepared->password),
                                            std::move(stop.second), std::move(ready.first), std::move(judge),
                                            reconnect_timeout, std::move(reports)));
    StartedProgram started{"occ", "openconnect", std::move(ready.second), std::move(stop.first), std::move(task),
                           std::move(prepared->cleanup), lister(ctx), std::move(*network), std::move(restarting)};
    co_return co_await finish_external_bring_up(std::move(started), ctx);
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
    co_return err("not a tunnel of an external program");
}

}  // namespace qirv::vpn::in_process
