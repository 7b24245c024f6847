#pragma once
// The Shadowsocks tunnel: a Shadowsocks local service in TUN mode, run inside
// this process. The service creates its own adapter "qirvss" and relays the
// traffic that reaches it; the connect sequence installs routes and DNS
// around it.
//
//     auto prepared = build_ss_config(config, service, found);   // the server's looked-up addresses
//     auto task = rt::spawn(ex, run_local(service, prepared->config, std::move(report_tx), std::move(ready_tx)));

#include "core/result.h"
#include "runtime/channel.h"
#include "text/ip.h"
#include "text/ip_prefix.h"
#include "vpn/config.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

inline constexpr std::string_view SS_INTERFACE_NAME = "qirvss";
// The adapter's side (the system's) and the stack's, in one network.
inline constexpr text::IpAddressWithLength SS_INTERFACE_ADDRESS{text::IpAddress::v4(10, 255, 0, 2), 24};
inline constexpr text::IpAddressWithLength SS_INTERFACE_DESTINATION{text::IpAddress::v4(10, 255, 0, 1), 24};
inline constexpr std::string_view SS_RELAY_MODE = "tcp_and_udp";
// The adapter's address, handed to routing as the tunnel address.
inline constexpr text::IpAddress SS_TUN_ADDR = SS_INTERFACE_ADDRESS.address;

// The Shadowsocks local service: a loader of its JSON configuration and the
// service itself. The engine holds one; tests give a fake.
class SsLocalService {
public:
    // What the loader made of a document.
    class Loaded {
    public:
        virtual ~Loaded() = default;
        virtual std::size_t server_count() const = 0;
        virtual std::size_t local_count() const = 0;
    };

    virtual ~SsLocalService() = default;
    // The local side's configuration from a JSON document, or the loader's
    // error text. The document names the server as configured (a host name
    // stays one); the service reaches it at `server_ip`, the address the
    // engine resolved and routing keeps outside the tunnel, and never looks
    // the name up again.
    virtual Result<std::shared_ptr<Loaded>> load(std::string_view json, const text::IpAddress& server_ip) = 0;
    // Runs until the service ends; cancelling the awaiting task stops the
    // service and closes its adapter. `ready` is sent (from any thread) once
    // a packet written to the adapter is carried: the adapter up and the
    // relays running. A service that ends first drops it unsent.
    virtual asio::awaitable<Result<void>> run(std::shared_ptr<Loaded> config, rt::OneshotSender<void> ready) = 0;
};

// A service that refuses every document with SS_SERVICE_NOT_AVAILABLE: for
// tests that must not create an adapter. The engine's default is
// shadowsocks_local_service() (ss_local.h).
inline constexpr std::string_view SS_SERVICE_NOT_AVAILABLE =
    "the Shadowsocks local service is not available yet in this build";
std::shared_ptr<SsLocalService> unavailable_ss_service();

struct SsPrepared {
    std::shared_ptr<SsLocalService::Loaded> config;
    std::string iface;
    std::vector<text::IpAddress> dns;
    text::IpAddress server_ip;
    text::IpAddress tun_ip;
};

// The service's configuration document: one server entry, one local entry in
// TUN mode; the password inside, so it is never logged.
std::string ss_config_document(const SsConfig& config);

// Takes the server's address (a literal, else the first of `found`, what
// the connect's lookup of its name and port gave), writes the document and
// loads it. Fails with "no address for {}" or "shadowsocks config: {}";
// nothing has started then.
Result<SsPrepared> build_ss_config(const SsConfig& config, SsLocalService& service,
                                   const std::vector<text::IpAddress>& found);

// The body of the Shadowsocks task: runs the service; a failure's text goes to
// `report` (dropped when nobody listens), a clean end closes it unsent;
// `ready` is the service's own (see SsLocalService::run).
asio::awaitable<void> run_local(std::shared_ptr<SsLocalService> service, std::shared_ptr<SsLocalService::Loaded> config,
                                rt::OneshotSender<std::string> report, rt::OneshotSender<void> ready);

}  // namespace qirv::vpn::in_process
