#include "vpn/resolver.h"

#include "core/log.h"
#include "text/decimal.h"
#include "text/host_name.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace qirv::vpn {
namespace {

const log::Target logger{"qirv_lib::vpn::resolver"};

Result<std::vector<text::SocketAddress>> resolve_with(std::shared_ptr<HostResolver> resolver, std::string host_port) {
    return resolver->resolve(host_port);
}

text::SocketAddress from_asio(const asio::ip::udp::endpoint& ep) {
    text::SocketAddress out;
    out.port = ep.port();
    const auto a = ep.address();
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        out.ip = text::IpAddress::v4(b[0], b[1], b[2], b[3]);
    } else {
        const auto v6 = a.to_v6();
        out.ip = text::IpAddress::v6(v6.to_bytes());
        out.zone = static_cast<std::uint32_t>(v6.scope_id());
    }
    return out;
}

class SystemResolver final : public HostResolver {
public:
    Result<std::vector<text::SocketAddress>> resolve(std::string_view host_port) override {
        QIRV_TRY(const auto hp, split_host_port(host_port));
        // asio's synchronous resolve is getaddrinfo on the calling thread; the
        // context is only what the resolver object needs to exist.
        asio::io_context io;
        asio::ip::udp::resolver resolver(io);
        std::error_code ec;
        const auto results = resolver.resolve(hp.host, std::to_string(hp.port),
                                              asio::ip::resolver_base::numeric_service, ec);
        if (ec) return err("failed to lookup address information: " + ec.message());
        std::vector<text::SocketAddress> out;
        for (const auto& entry : results) out.push_back(from_asio(entry.endpoint()));
        return out;
    }
};

}  // namespace

std::shared_ptr<HostResolver> system_resolver() { return std::make_shared<SystemResolver>(); }

const rt::DetachedLimit& lookup_limit() {
    static const rt::DetachedLimit limit(MAX_LOOKUPS_IN_FLIGHT, MAX_LOOKUPS_PER_ACCOUNT);
    return limit;
}

std::uint64_t lookup_owner(const Account& account) {
    // Above every uid: the requests of no known account share one owner.
    return account ? std::uint64_t{*account} : std::uint64_t{1} << 32;
}

void warn_lookup_not_started(std::string_view name, const Account& account, const Error& why) {
    const std::string who = account ? "account " + std::to_string(*account) : std::string("this program");
    if (why.message == rt::DETACHED_LIMIT_REACHED)
        logger.warn("VPN: {} name lookups are under way; '{}' is not looked up for {}", MAX_LOOKUPS_IN_FLIGHT, name,
                    who);
    else if (why.message == rt::DETACHED_OWNER_LIMIT_REACHED)
        logger.warn("VPN: {} name lookups of {} are under way; '{}' is not looked up", MAX_LOOKUPS_PER_ACCOUNT, who,
                    name);
    else
        logger.warn("VPN: '{}' is not looked up: {}", name, why.message);
}

asio::awaitable<Result<std::vector<text::SocketAddress>>> look_up(std::shared_ptr<HostResolver> resolver,
                                                                  std::string host_port, Account account) {
    auto ex = co_await asio::this_coro::executor;
    auto call = start_lookup(ex, account, host_port, resolve_with, std::move(resolver), host_port);
    co_return co_await call.result();
}

std::string could_not_resolve(std::string_view host) {
    return text::is_host_name(host) ? fmt::format("could not resolve {}", host)
                                    : std::string("could not resolve the server's name");
}

asio::awaitable<Result<std::vector<text::IpAddress>>> look_up_servers(std::shared_ptr<HostResolver> resolver,
                                                                      std::vector<ServerName> servers, Account account) {
    auto ex = co_await asio::this_coro::executor;
    using Call = rt::Detached<Result<std::vector<text::SocketAddress>>>;
    // Per server: its literal, or which of the distinct lookups answers it.
    std::vector<std::string> names;
    std::vector<Call> calls;
    std::vector<std::optional<std::size_t>> answered_by(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (text::parse_ip(servers[i].host)) continue;
        auto name = fmt::format("{}:{}", servers[i].host, servers[i].port);
        auto known = std::find(names.begin(), names.end(), name);
        answered_by[i] = static_cast<std::size_t>(known - names.begin());
        if (known != names.end()) continue;
        calls.push_back(start_lookup(ex, account, name, resolve_with, resolver, name));
        names.push_back(std::move(name));
    }
    std::vector<Result<std::vector<text::SocketAddress>>> answers;
    for (auto& call : calls) {
        auto answer = co_await call.result();
        answers.push_back(std::move(answer));
    }
    std::vector<text::IpAddress> out;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!answered_by[i]) {
            out.push_back(*text::parse_ip(servers[i].host));
            continue;
        }
        const auto& answer = answers[*answered_by[i]];
        if (!answer) continue;
        for (const auto& a : *answer) out.push_back(a.ip);
    }
    if (!out.empty() || servers.empty()) co_return out;
    // Without an address the connect cannot go on: the kill switch would
    // have nothing to let through, and the cause would be lost.
    const bool all_refused = std::all_of(answers.begin(), answers.end(), [](const auto& a) {
        return !a && a.error().message == TOO_MANY_LOOKUPS;
    });
    if (all_refused) co_return err(std::string(TOO_MANY_LOOKUPS));
    co_return err(could_not_resolve(servers.front().host));
}

Result<HostPort> split_host_port(std::string_view host_port) {
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return err("invalid socket address");
    const auto port = text::parse_u16_decimal(host_port.substr(colon + 1));
    if (!port) return err("invalid port value");
    return HostPort{host_port.substr(0, colon), *port};
}

}  // namespace qirv::vpn
