#include "vpn/in_process/shadowsocks/ss_bring_up.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/time.h"

#include <algorithm>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::ss"};

asio::awaitable<Result<void>> shadowsocks_task(std::shared_ptr<SsLocalService> service,
                                               std::shared_ptr<SsLocalService::Loaded> config,
                                               rt::OneshotSender<std::string> report, rt::OneshotSender<void> ready) {
    co_await run_local(std::move(service), std::move(config), std::move(report), std::move(ready));
    co_return ok();
}

std::string join_ips(const std::vector<text::IpAddress>& ips) {
    std::string out;
    for (const auto& ip : ips) out += (out.empty() ? "" : ", ") + ip.to_string();
    return out;
}

// The service's task, and what it tells its bring-up: a failure's text, and
// that it carries packets.
struct SsService {
    TunnelTask task;
    rt::OneshotReceiver<std::string> report;
    rt::OneshotReceiver<void> ready;
};

SsService start_ss_service(const asio::any_io_executor& executor, std::shared_ptr<SsLocalService> service,
                           std::shared_ptr<SsLocalService::Loaded> config) {
    auto report = rt::oneshot<std::string>();
    auto ready = rt::oneshot<void>();
    TunnelTask task = rt::spawn(executor, shadowsocks_task(std::move(service), std::move(config),
                                                           std::move(report.first), std::move(ready.first)));
    return {std::move(task), std::move(report.second), std::move(ready.second)};
}

asio::awaitable<void> cancel_and_join(TunnelTask& task, rt::Clock::duration wait) {
    task.cancel();
    (void)co_await rt::timeout(wait, task.join());
}

// Whether a disconnect cancelled the connect while it waited, up to `wait`,
// for the service to carry packets, or for the end of a service that is
// ending.
asio::awaitable<bool> cancelled_while_starting(SsService& service, BringUpHalt& halt, rt::Clock::duration wait,
                                               rt::Clock::duration cancel_wait) {
    // Up to the wait, until the service carries packets: a fixed sleep left
    // new connections in the void for the rest of it.
    auto slept = co_await rt::select_biased(halt.wait_cancelled(), rt::timeout(wait, service.ready.recv()));
    if (slept.index() == 0) co_return true;
    const auto& came = std::get<1>(slept);
    if (came) {
        logger.debug("VPN(ss): TUN service carries packets");
        co_return false;
    }
    if (came.error().is(rt::Failure::DeadlineElapsed)) co_return false;
    // The signal was dropped unsent: the service is ending. Its end, not a
    // race with it, decides.
    auto ended =
        co_await rt::select_biased(halt.wait_cancelled(), rt::timeout(cancel_wait, service.task.wait_finished()));
    co_return ended.index() == 0;
}

// Lets the service start within the connect's deadline: fails when no time
// is left, or (the service ended) when a disconnect cancels the connect. The
// service may have ended by itself meanwhile.
asio::awaitable<Result<void>> wait_for_ss_start(SsService& service, BringUpHalt& halt, rt::Clock::time_point deadline,
                                                const std::string& iface, const SsBringUpOptions& options) {
    const auto left = std::max(deadline - rt::Clock::now(), rt::Clock::duration::zero());
    const auto wait = std::min(left, options.startup_wait);
    if (wait <= rt::Clock::duration::zero()) {
        service.task.cancel();
        co_return err(EngineFailure::Late, std::string(SS_TIMED_OUT));
    }
    logger.info("VPN(ss): [3/6] waiting {}ms for TUN '{}' to come up",
                std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), iface);
    if (co_await cancelled_while_starting(service, halt, wait, options.cancel_wait)) {
        co_await cancel_and_join(service.task, options.cancel_wait);
        co_return connection_cancelled();
    }
    co_return ok();
}

// Why a task ended that should still run, from its join and what its panic
// said.
std::string ended_task_failure(const Result<void>& joined, const std::string& panic) {
    if (joined) return "shadowsocks service exited immediately with no error";
    if (!joined.error().is(rt::Failure::TaskPanicked)) return "shadowsocks task join error: " + joined.error().message;
    return "shadowsocks service panicked: " + (panic.empty() ? std::string("unknown panic") : panic);
}

// Why the service ended during its start: its own report, else how its task
// ended.
asio::awaitable<std::string> ss_start_failure(SsService& service) {
    std::string failure;
    auto sent = service.report.try_recv();
    if (sent && *sent)
        failure = "shadowsocks service failed: " + **sent;
    else
        failure = ended_task_failure(co_await service.task.join(), service.task.panic());
    logger.error("VPN(ss): startup failed — {}", failure);
    co_return failure;
}

// Routes the connect's traffic into the service's device; their undo. On
// failure the service is ended before what the routing did is undone.
asio::awaitable<Result<UndoList>> install_ss_routing(SsService& service, const SsPrepared& prepared,
                                                     const SplitPlan& plan, std::shared_ptr<BringUpHalt> halt,
                                                     const SsBringUpOptions& options) {
    logger.info("VPN(ss): [4/6] TUN service still running, installing routing");
    const std::string too_late(SS_TIMED_OUT);
    RoutingRequest request{prepared.iface, prepared.server_ip, prepared.tun_ip, plan,
                           [halt, too_late] { return halt->check(too_late); }};
    auto routed = options.install_routing(request);
    UndoList cleanup;
    if (routed.undo) cleanup.push_back(std::move(*routed.undo));
    if (routed.error) {
        logger.warn("VPN(ss): [5/6] routing failed — {}", routed.error->message);
        co_await cancel_and_join(service.task, options.cancel_wait);
        run_last_first(cleanup);
        co_return std::move(*routed.error);
    }
    logger.info("VPN(ss): [5/6] routing installed (iface={} server_ip={})", prepared.iface,
                prepared.server_ip.to_string());
    co_return cleanup;
}

// The service's DNS servers, when it names any; their undo.
std::optional<UndoAction> apply_ss_dns(const DnsStep& apply_dns, const std::vector<text::IpAddress>& servers) {
    DnsSettings dns;
    dns.servers = servers;
    if (servers.empty()) {
        logger.info("VPN(ss): [6/6] no DNS overrides; done");
        return std::nullopt;
    }
    auto restore = apply_dns(dns);
    if (restore)
        logger.info("VPN(ss): [6/6] DNS installed ([{}]); done", join_ips(servers));
    else
        logger.warn("VPN(ss): [6/6] DNS install returned no undo (may have failed)");
    return restore;
}

}  // namespace

asio::awaitable<Result<EngineHandle>> bring_up_shadowsocks(SsConfig config, BringUpContext ctx,
                                                           SsBringUpOptions options) {
    logger.info("VPN(ss): [1/6] preparing config");
    auto halt = ctx.halt ? ctx.halt : std::make_shared<BringUpHalt>(ctx.deadline);
    // The address the connect found: the service looks no name up.
    auto prepared =
        build_ss_config(config, *options.service, ctx.found.of(config.server, config.server_port));
    if (!prepared) co_return std::move(prepared).error();

    logger.info("VPN(ss): [2/6] spawning run_local task");
    auto service = start_ss_service(ctx.executor, options.service, prepared->config);
    auto started = co_await wait_for_ss_start(service, *halt, ctx.deadline, prepared->iface, options);
    if (!started) co_return std::move(started).error();
    if (service.task.is_finished()) co_return err(co_await ss_start_failure(service));

    auto routed = co_await install_ss_routing(service, *prepared, ctx.plan, halt, options);
    if (!routed) co_return std::move(routed).error();
    EngineHandle h;
    h.cleanup = std::move(*routed);
    if (auto restore = apply_ss_dns(options.apply_dns, prepared->dns))
        h.cleanup.push_back(std::move(*restore));
    logger.info("VPN(ss): startup complete — connected");
    h.task = std::move(service.task);
    h.tunnel_address = prepared->tun_ip;
    h.tunnel_interface = prepared->iface;
    co_return h;
}

}  // namespace qirv::vpn::in_process
