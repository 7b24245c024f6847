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

const log::Target logger{"qirv_lib::vpn::in_process::backend"};

// Asks the supervisor to stop, waits for it (the program puts back its own
// changes meanwhile), then undoes the bring-up's.
asio::awaitable<void> stop_and_clean(StopSender& stop, TunnelTask& task, UndoList& cleanup) {
    (void)stop.send();
    auto joined = co_await rt::timeout(EXTERNAL_STOP_WAIT, task.join());
    if (!joined) task.cancel();
    run_last_first(cleanup);
    co_return;
}

// A supervisor that has reported a failure, or ended without a report, is
// cancelled and waited for before the clean-up: a failed start returns only
// once nothing of its program is left.
asio::awaitable<void> end_and_clean(TunnelTask& task, UndoList& cleanup) {
    task.cancel();
    (void)co_await rt::timeout(EXTERNAL_STOP_WAIT, task.join());
    run_last_first(cleanup);
    co_return;
}

// The IPv4 address the tunnel's device holds, looked up again while the
// program may still be setting it; nothing when it holds none in time or
// the bring-up halts.
asio::awaitable<std::optional<text::IpAddress>> learn_address(const std::string& device, BringUpHalt& halt,
                                                               const InterfaceLister& list) {
    const auto until = std::min(rt::deadline_after(TUNNEL_DEVICE_WAIT), halt.deadline);
    for (;;) {
        if (auto address = address_of(list(), device)) co_return address;
        if (halt.cancelled() || rt::Clock::now() + TUNNEL_DEVICE_RETRY > until) co_return std::nullopt;
        auto slept = co_await rt::select_biased(halt.wait_cancelled(), rt::sleep(TUNNEL_DEVICE_RETRY));
        if (slept.index() == 0) co_return std::nullopt;
    }
}

}  // namespace

HandOverSink HandOvers::sink() {
    return [self = shared_from_this()](Result<HandedNetwork> handed) { return self->take(std::move(handed)); };
}

bool HandOvers::take(Result<HandedNetwork> handed) {
    std::lock_guard lock(mu_);
    if (!up_) {
        first_ = std::move(handed);
        return true;
    }
    if (!handed) {
        logger.error("VPN({}): {} set its tunnel up again, and its network is refused: {}", tag_, name_,
                     handed.error().message);
        return false;
    }
    // openvpn opened its device anew: the routes on the old one are gone
    // with it, and the new set goes in now.
    logger.info("VPN({}): {} set its tunnel up again \xe2\x80\x94 setting its network up anew", tag_, name_);
    auto in_place = in_place_ ? std::move(*in_place_) : UndoAction();
    in_place_.reset();
    auto outcome = steps_.replace(destinations_, std::move(in_place), *handed);
    in_place_ = std::move(outcome.undo);
    destinations_ = std::move(outcome.destinations);
    if (outcome.error) {
        logger.error("VPN({}): the network {} handed over again is not in place \xe2\x80\x94 {}", tag_, name_,
                     *outcome.error);
        return false;
    }
    return true;
}

std::optional<std::string> HandOvers::set_up_first(const HaltCheck& halted) {
    std::lock_guard lock(mu_);
    up_ = true;
    auto first = std::exchange(first_, std::nullopt);
    if (!first) return std::nullopt;
    if (!*first) return first->error().message;
    auto outcome = steps_.set_up(**first, halted);
    in_place_ = std::move(outcome.undo);
    destinations_ = std::move(outcome.destinations);
    return outcome.error;
}

UndoAction HandOvers::undo() {
    return UndoAction([self = shared_from_this()] {
        std::lock_guard lock(self->mu_);
        auto in_place = std::exchange(self->in_place_, std::nullopt);
        self->destinations_.clear();
        if (in_place) in_place->run();
    });
}

asio::awaitable<Result<EngineHandle>> finish_external_bring_up(std::string_view tag, std::string_view name,
                                                               ReadyReceiver ready, StopSender stop, TunnelTask task,
                                                               UndoList cleanup, const BringUpContext& ctx,
                                                               InterfaceLister list, std::shared_ptr<HandOvers> handed,
                                                               std::shared_ptr<std::atomic<bool>> setting_up_again) {
    auto halt = ctx.halt ? ctx.halt : std::make_shared<BringUpHalt>(ctx.deadline);
    // The halt's own text: cancelled, or past the deadline.
    auto halted_text = [&halt] { return halt->check(CONNECTION_TIMED_OUT).value_or(std::string(CONNECTION_CANCELLED)); };
    auto raced = co_await rt::select_biased(halt->wait_cancelled(), rt::timeout_at(halt->deadline, ready.recv()));
    if (raced.index() == 0) {
        logger.warn("VPN({}): bring-up halted \xe2\x80\x94 stopping {}", tag, name);
        co_await stop_and_clean(stop, task, cleanup);
        co_return err(halted_text());
    }
    auto report = std::get<1>(std::move(raced));
    if (report && *report) {
        TunnelUp up = **report;
        // What the program handed over before it said up is set up by us,
        // each change recorded before it is made, and so is what it hands
        // over later; the undo of what is in place runs before the run
        // folder goes.
        if (handed) {
            cleanup.push_back(handed->undo());
            HaltCheck halted = ctx.halted ? ctx.halted : HaltCheck([halt] { return halt->check(CONNECTION_TIMED_OUT); });
            if (auto failed = handed->set_up_first(halted)) {
                logger.error("VPN({}): bring-up failed \xe2\x80\x94 {}", tag, *failed);
                co_await stop_and_clean(stop, task, cleanup);
                co_return err(std::move(*failed));
            }
        }
        // The device named for the run is the tunnel, and the only one the
        // kill switch admits: it must be there.
        if (up.device && list) {
            auto address = co_await learn_address(*up.device, *halt, list);
            if (halt->cancelled()) {
                logger.warn("VPN({}): bring-up halted \xe2\x80\x94 stopping {}", tag, name);
                co_await stop_and_clean(stop, task, cleanup);
                co_return err(halted_text());
            }
            if (address) {
                up.address = address;
            } else if (!device_exists(*up.device)) {
                const std::string failure = fmt::format("{} reported the tunnel up, but its device {} is missing",
                                                        name, *up.device);
                logger.error("VPN({}): bring-up failed \xe2\x80\x94 {}", tag, failure);
                co_await stop_and_clean(stop, task, cleanup);
                co_return err(failure);
            } else {
                logger.warn("VPN({}): the tunnel device {} holds no IPv4 address", tag, *up.device);
            }
        }
        logger.info("VPN({}): [3/3] tunnel up \xe2\x80\x94 connected", tag);
        EngineHandle h;
        h.stop.emplace(std::move(stop));
        h.task = std::move(task);
        h.cleanup = std::move(cleanup);
        h.tunnel_address = up.address;
        h.tunnel_interface = up.device;
        h.setting_up_again = std::move(setting_up_again);
        co_return h;
    }
    if (report) {
        auto failure = std::move(*report).error();
        logger.error("VPN({}): bring-up failed \xe2\x80\x94 {}", tag, failure.message);
        co_await end_and_clean(task, cleanup);
        co_return failure;
    }
    if (report.error().message == rt::DEADLINE_ELAPSED) {
        logger.error("VPN({}): timed out waiting for tunnel", tag);
        co_await stop_and_clean(stop, task, cleanup);
        co_return err(std::string(CONNECTION_TIMED_OUT));
    }
    co_await end_and_clean(task, cleanup);
    co_return err(fmt::format("{} supervisor exited unexpectedly", name));
}

namespace {

InterfaceLister lister(const BringUpContext& ctx) {
    if (!kill_switch_needs_device()) return nullptr;
    return ctx.interfaces ? ctx.interfaces : InterfaceLister(interface_addresses);
}

HandedNetworkSteps handed_steps(const BringUpContext& ctx) {
    HandedNetworkSteps steps;
    if (ctx.handed_network) {
        steps.set_up = ctx.handed_network;
        steps.replace = [set_up = ctx.handed_network](const std::vector<text::IpPrefix>&, UndoAction in_place,
                                                      const HandedNetwork& n) {
            in_place.run();
            return set_up(n, nullptr);
        };
        return steps;
    }
    steps.set_up = [](const HandedNetwork& n, const HaltCheck& halted) { return set_up_handed_network(n, halted); };
    steps.replace = [](const std::vector<text::IpPrefix>& held, UndoAction in_place, const HandedNetwork& n) {
        return replace_handed_network(held, std::move(in_place), n);
    };
    return steps;
}

}  // namespace

asio::awaitable<Result<EngineHandle>> bring_up_openvpn(OpenVpnConfig config, BringUpContext ctx) {
    logger.info("VPN(ovpn): [1/3] preparing profile");
    auto prepared = start_openvpn(config, ctx.plan, ctx.found);
    if (!prepared) co_return std::move(prepared).error();
    if (auto why = ctx.halted ? ctx.halted() : std::nullopt) {
        run_last_first(prepared->cleanup);
        co_return err(std::move(*why));
    }
    // Linux: openvpn hands its routes and DNS over and the engine sets them
    // up (finish_external_bring_up). Otherwise what openvpn changes is known
    // before it runs, and put back however it ends.
    std::shared_ptr<ProgramChanges> changes;
    if (!prepared->hand_over) {
        changes = ProgramChanges::begin("ovpn", system_steps());
        prepared->cleanup.push_back(ProgramChanges::undo(changes));
    }
    // A failure names no more than the profile's remotes.
    auto judge = std::make_shared<OpenVpnJudge>(prepared->device, changes, std::move(prepared->hand_over),
                                                openvpn_remotes(config.config));
    logger.info("VPN(ovpn): [2/3] launching openvpn, awaiting tunnel");
    auto stop = rt::oneshot<void>();
    auto ready = rt::oneshot<Result<TunnelUp>>();
    auto handed = std::make_shared<HandOvers>("ovpn", "openvpn", handed_steps(ctx));
    TunnelReports reports{handed->sink(), std::make_shared<std::atomic<bool>>(false)};
    auto setting_up_again = reports.setting_up_again;
    TunnelTask task =
        rt::spawn(ctx.executor, supervise_openvpn(std::move(prepared->command), std::move(stop.second),
                                                  std::move(ready.first), std::move(judge), std::move(reports)));
    co_return co_await finish_external_bring_up("ovpn", "openvpn", std::move(ready.second), std::move(stop.first),
                                                std::move(task), std::move(prepared->cleanup), ctx, lister(ctx),
                                                std::move(handed), std::move(setting_up_again));
}

asio::awaitable<Result<EngineHandle>> bring_up_openconnect(OpenConnectConfig config, BringUpContext ctx) {
    logger.info("VPN(occ): [1/3] preparing connection");
    // What a failure names: the gateway as configured, never a program's line.
    ServerName server{config.server, openconnect_port(config.port)};
    auto prepared = co_await prepare_openconnect(std::move(config), ctx.plan, ctx.found, ctx.deadline, ctx.halt);
    if (!prepared) co_return std::move(prepared).error();
    if (auto why = ctx.halted ? ctx.halted() : std::nullopt) {
        run_last_first(prepared->cleanup);
        co_return err(std::move(*why));
    }
    // With our script openconnect changes no route and no DNS: it hands its
    // network over, and finish_external_bring_up sets it up.
    auto judge = std::make_shared<OpenConnectJudge>(std::move(server), prepared->script_mark, prepared->device, ctx.plan);
    logger.info("VPN(occ): [2/3] launching openconnect, awaiting tunnel");
    auto stop = rt::oneshot<void>();
    auto ready = rt::oneshot<Result<TunnelUp>>();
    auto handed = std::make_shared<HandOvers>("occ", "openconnect", handed_steps(ctx));
    TunnelReports reports{handed->sink(), nullptr};
    TunnelTask task = rt::spawn(ctx.executor, supervise_openconnect(std::move(prepared->command),
                                                                    std::move(prepared->password),
                                                                    std::move(stop.second), std::move(ready.first),
                                                                    std::move(judge), std::move(reports)));
    co_return co_await finish_external_bring_up("occ", "openconnect", std::move(ready.second), std::move(stop.first),
                                                std::move(task), std::move(prepared->cleanup), ctx, lister(ctx),
                                                std::move(handed));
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
