/*
 * Turns a Shadowsocks configuration into the JSON document that the local service loads, and runs
 * that service as a task. build_ss_config settles the server's address first, then has the service
 * load the document; the loaded object it returns is what run_local later needs. run_local waits
 * for the service to end and passes on the text of a failure. No routes or DNS settings are
 * changed here: the prepared values only carry what the caller needs for that.
 */
#include "vpn/in_process/shadowsocks/ss.h"

#include "core/log.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target log_ss{"qirv_lib::vpn::in_process::ss"};
const log::Target log_backend{"qirv_lib::vpn::in_process::backend"};

class UnavailableService final : public SsLocalService {
public:
    Result<std::shared_ptr<Loaded>> load(std::string_view, const text::IpAddress&) override {
        return err(std::string(SS_SERVICE_NOT_AVAILABLE));
    }
    // Refuses as load does; the ready sender is dropped unsent, as the interface asks of a service
    // that ends early.
    asio::awaitable<Result<void>> run(std::shared_ptr<Loaded>, rt::OneshotSender<void>) override {
        co_return err(std::string(SS_SERVICE_NOT_AVAILABLE));
    }
};

}  // namespace

std::shared_ptr<SsLocalService> unavailable_ss_service() { return std::make_shared<UnavailableService>(); }

std::string ss_config_document(const SsConfig& config) {
    // The writer works on this string, so it has to be declared first and outlive the writer.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("servers").begin_array().begin_object();
    w.member("server", config.server)
        .member("server_port", config.server_port)
        .member("method", config.method)
        .member("password", config.password)
        .member("mode", SS_RELAY_MODE);
    w.end_object().end_array();
    w.key("locals").begin_array().begin_object();
    w.member("protocol", "tun")
        .member("mode", SS_RELAY_MODE)
        .member("tun_interface_name", SS_INTERFACE_NAME)
        .member("tun_interface_address", SS_INTERFACE_ADDRESS.to_string())
        .member("tun_interface_destination", SS_INTERFACE_DESTINATION.to_string());
    w.end_object().end_array();
    w.end_object();
    return out;
}

Result<SsPrepared> build_ss_config(const SsConfig& config, SsLocalService& service,
                                   const std::vector<text::IpAddress>& found) {
    log_ss.info("VPN(ss): prepare — server={}:{} method={} iface={} addr={}", config.server, config.server_port,
                config.method, SS_INTERFACE_NAME, SS_INTERFACE_ADDRESS.to_string());
    text::IpAddress server_ip;
    // A literal address wins, and `found` is then not looked at, so it may be empty.
    if (auto literal = text::parse_ip(config.server)) {
        server_ip = *literal;
    } else {
        if (found.empty()) return err(fmt::format("no address for {}", config.server));
        server_ip = found.front();
    }
    log_ss.info("VPN(ss): resolved {} -> {}", config.server, server_ip.to_string());

    auto loaded = service.load(ss_config_document(config), server_ip);
    // The loader's own text is kept behind a prefix that tells the caller which stage failed.
    if (!loaded) return err("shadowsocks config: " + loaded.error().message);
    log_ss.info("VPN(ss): config parsed ok — {} server(s), {} local(s)", (*loaded)->server_count(),
                (*loaded)->local_count());

    SsPrepared p;
    // Moved out only now, since the log line above still reads the counts through it.
    p.config = std::move(*loaded);
    p.iface = std::string(SS_INTERFACE_NAME);
    p.dns = config.dns;
    p.server_ip = server_ip;
    p.tun_ip = SS_TUN_ADDR;
    return p;
}

asio::awaitable<void> run_local(std::shared_ptr<SsLocalService> service, std::shared_ptr<SsLocalService::Loaded> config,
                                rt::OneshotSender<std::string> report, rt::OneshotSender<void> ready) {
    log_ss.info("VPN(ss): run_local starting");
    // The coroutine holds `service` by value, so the service lives until its run has ended, even
    // if the caller lets go of its own pointer.
    auto outcome = co_await service->run(std::move(config), std::move(ready));
    log_ss.info("VPN(ss): run_local returned: {}", outcome ? std::string("Ok(())") : "Err(" + outcome.error().message + ")");
    if (outcome) {
        log_backend.info("VPN(ss): run_local ended cleanly");
        co_return;  // the sender goes unsent: the receiver sees it closed
    }
    std::string text = outcome.error().message;
    (void)report.send(std::move(text));
}

}  // namespace qirv::vpn::in_process
