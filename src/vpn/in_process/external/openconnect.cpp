#include "vpn/in_process/external/openconnect.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/system/system_command.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qirv::vpn::in_process {
namespace {

constexpr std::string_view TARGET = "qirv_lib::vpn::in_process::openconnect";
const log::Target logger{TARGET};

constexpr auto PROBE_LIMIT = std::chrono::seconds(20);

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '-') return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    return true;
}

// The prefix length of "<digits>" or "+<digits>" that fits in 8 bits.
std::optional<unsigned> prefix_length(std::string_view text) {
    auto n = text::parse_u32_decimal(text);
    if (!n || *n > 255) return std::nullopt;
    return *n;
}

asio::awaitable<Result<std::string>> read_all(std::unique_ptr<platform::ChildOutput> output) {
    std::string all;
    if (!output) co_return all;
    std::vector<char> buffer(8192);
    for (;;) {
        auto n = co_await output->read_some(std::span<char>(buffer));
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return all;
        all.append(buffer.data(), *n);
    }
}

// Both streams to their end, then the exit: standard output first.
asio::awaitable<Result<std::string>> collect_probe(platform::Child* child) {
    auto ex = co_await asio::this_coro::executor;
    auto errors = rt::spawn(ex, read_all(child->take_stderr()));
    auto out = co_await read_all(child->take_stdout());
    auto err_text = co_await errors.join();
    (void)co_await child->wait();
    if (!out) co_return std::move(out).error();
    if (!err_text) co_return std::move(err_text).error();
    co_return *out + *err_text;
}

}  // namespace

std::uint16_t openconnect_port(std::string_view port) { return text::parse_u16_decimal(port).value_or(443); }

std::vector<text::IpAddress> openconnect_server_addresses(const OpenConnectConfig& config, HostResolver& resolver) {
    return resolve_server_ips(config.server, openconnect_port(config.port), resolver);
}

Result<void> check_openconnect_address(const OpenConnectConfig& config) {
    if (!text::parse_ip(config.server) && !is_host_name(config.server))
        return err(fmt::format("invalid OpenConnect server '{}'", config.server));
    const bool digits = !config.port.empty() && config.port.size() <= 5 &&
                        std::all_of(config.port.begin(), config.port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto port = digits ? text::parse_u32_decimal(config.port) : std::nullopt;
    if (!port || *port == 0 || *port > 65535) return err(fmt::format("invalid OpenConnect port '{}'", config.port));
    return ok();
}

std::string openconnect_gateway(const OpenConnectConfig& config) {
    auto ip = text::parse_ip(config.server);
    if (ip && ip->is_v6()) return "[" + config.server + "]:" + config.port;
    return config.server + ":" + config.port;
}

void add_split_networks(platform::ChildCommand& command, std::string_view name, const std::vector<std::string>& cidrs,
                        bool v6) {
    std::size_t index = 0;
    for (const auto& cidr : cidrs) {
        const auto slash = cidr.find('/');
        std::optional<text::IpAddress> ip;
        std::optional<unsigned> prefix;
        if (slash != std::string::npos) {
            auto parsed = text::parse_ip(std::string_view(cidr).substr(0, slash));
            if (parsed && parsed->is_v6() == v6) ip = *parsed;
            prefix = prefix_length(std::string_view(cidr).substr(slash + 1));
        }
        const unsigned bits = v6 ? 128 : 32;
        if (!ip || !prefix || *prefix > bits) {
            logger.warn("VPN(occ): skipping malformed split CIDR '{}'", cidr);
            continue;
        }
        // Host bits cleared.
        auto net = *ip;
        for (unsigned i = 0; i < bits / 8; ++i) {
            const int keep = std::clamp(static_cast<int>(*prefix) - static_cast<int>(i * 8), 0, 8);
            net.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
        }
        const std::string key = fmt::format("{}_{}_", name, index);
        command.env.emplace_back(key + "ADDR", net.to_string());
        command.env.emplace_back(key + "MASKLEN", std::to_string(*prefix));
        if (!v6) {
            const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
            command.env.emplace_back(key + "MASK", fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff,
                                                               (mask >> 8) & 0xff, mask & 0xff));
        }
        ++index;
    }
    command.env.emplace_back(std::string(name), std::to_string(index));
}

void openconnect_split_env(platform::ChildCommand& command, const SplitPlan& plan) {
    if (plan.tunnel_by_default) {
        if (!plan.bypass_v4.empty()) add_split_networks(command, "CISCO_SPLIT_EXC", plan.bypass_v4, false);
        if (!plan.bypass_v6.empty()) add_split_networks(command, "CISCO_IPV6_SPLIT_EXC", plan.bypass_v6, true);
        if (!plan.bypass_v4.empty() || !plan.bypass_v6.empty())
            logger.info("VPN(occ): split exclude mode \xe2\x80\x94 {} v4 / {} v6 bypass net(s)", plan.bypass_v4.size(),
                        plan.bypass_v6.size());
        return;
    }
    add_split_networks(command, "CISCO_SPLIT_INC", plan.tunnel_v4, false);
    if (!plan.tunnel_v6.empty()) add_split_networks(command, "CISCO_IPV6_SPLIT_INC", plan.tunnel_v6, true);
    logger.info("VPN(occ): split include mode \xe2\x80\x94 {} v4 / {} v6 tunnel net(s)", plan.tunnel_v4.size(),
                plan.tunnel_v6.size());
}

bool is_openconnect_connected(std::string_view line) {
    for (std::string_view phrase : {"Connected as ", "Connected tun", "Configured as ", "Established DTLS connection",
                                    "Established EAP-TTLS session", "ESP session established"})
        if (line.find(phrase) != std::string_view::npos) return true;
    return false;
}

std::optional<std::string> classify_openconnect_error(std::string_view line) {
    for (std::string_view phrase : {"Authentication failed", "Login failed", "Cookie was rejected"})
        if (line.find(phrase) != std::string_view::npos) return std::string("authentication failed (check credentials)");
    for (std::string_view phrase : {"Failed to obtain", "Failed to connect", "Connect socket failed",
                                    "Failed to open HTTPS connection", "Unknown VPN protocol", "Error establishing"})
        if (line.find(phrase) != std::string_view::npos) return std::string(line);
    return std::nullopt;
}

std::optional<text::IpAddress> openconnect_address(std::string_view line) {
    std::string_view rest;
    if (auto at = line.find("Configured as "); at != std::string_view::npos) {
        rest = line.substr(at + 14);
    } else if (auto conn = line.find("Connected "); conn != std::string_view::npos) {
        // "Connected tun0 as 10.0.0.2, using SSL"
        auto as = line.find(" as ", conn);
        if (as == std::string_view::npos) return std::nullopt;
        rest = line.substr(as + 4);
    } else {
        return std::nullopt;
    }
    auto words = text::split_fields(rest);
    if (words.empty()) return std::nullopt;
    auto word = words[0];
    while (!word.empty() && word.back() == ',') word.remove_suffix(1);
    auto ip = text::parse_ip(word);
    if (!ip) return std::nullopt;
    return *ip;
}

LineJudge::Verdict OpenConnectJudge::judge(std::string_view line) {
    Verdict v;
    if (is_openconnect_connected(line)) {
        if (auto ip = openconnect_address(line); ip && !tunnel_.address) tunnel_.address = *ip;
        v.up = true;
        return v;
    }
    v.failure = classify_openconnect_error(line);
    return v;
}

std::optional<std::string> parse_probe_pin(std::string_view output) {
    constexpr std::string_view prefix = "pin-sha256:";
    for (auto word : text::split_fields(output)) {
        if (!word.starts_with(prefix)) continue;
        auto rest = word.substr(prefix.size());
        while (!rest.empty() && std::string_view("\"'),.").find(rest.back()) != std::string_view::npos)
            rest.remove_suffix(1);
        if (!rest.empty()) return std::string(prefix) + std::string(rest);
    }
    return std::nullopt;
}

platform::ChildCommand probe_command(const std::filesystem::path& program, const std::string& gateway) {
    platform::ChildCommand c;
    c.program = program;
    c.inherit_env = false;
    c.env = program_environment(std::nullopt);
    c.args = {"--protocol=anyconnect", gateway,           "--servercert", std::string(PLACEHOLDER_PIN),
              "--allow-insecure-crypto", "--non-inter"};
    return c;
}

asio::awaitable<Result<std::string>> probe_gateway_pin(std::filesystem::path program, std::string gateway,
                                                       rt::Clock::time_point deadline) {
    const auto limit = std::min(rt::deadline_after(PROBE_LIMIT), deadline);
    const std::string timed_out = "cert-pin probe timed out (gateway unreachable?)";
    if (rt::Clock::now() >= limit) co_return err(timed_out);
    auto ex = co_await asio::this_coro::executor;
    auto started = platform::start_child(ex, probe_command(program, gateway));
    if (!started) co_return err("cert-pin probe failed to launch: " + started.error().message);
    // Dropped at the end of this call: a probe still running is ended with it.
    std::unique_ptr<platform::Child> child = std::move(*started);
    auto text = co_await rt::timeout_at(limit, collect_probe(child.get()));
    if (!text) {
        if (text.error().message == rt::DEADLINE_ELAPSED) co_return err(timed_out);
        co_return err("cert-pin probe failed to launch: " + text.error().message);
    }
    auto pin = parse_probe_pin(text::to_utf8_lossy(*text));
    if (!pin) co_return err("could not determine gateway certificate pin from probe output");
    co_return *pin;
}

std::vector<std::string> openconnect_run_args(const std::string& gateway, const std::string& username,
                                              const std::string& pin) {
    return {"--protocol=anyconnect", gateway, "--user=" + username, "--passwd-on-stdin", "--non-inter",
            "--allow-insecure-crypto", "--no-dtls", "--servercert", pin};
}

asio::awaitable<Result<PreparedOpenConnect>> prepare_openconnect(OpenConnectConfig config, SplitPlan plan,
                                                                 rt::Clock::time_point deadline,
                                                                 std::shared_ptr<BringUpHalt> halt) {
    // The server and port go onto command lines: checked before any.
    if (auto checked = check_openconnect_address(config); !checked) co_return std::move(checked).error();
    const auto program = find_external_program(OPENCONNECT_PROGRAM, OPENCONNECT_BIN_ENV);
    logger.info("VPN(occ): using binary {}", path_text(program));
    auto dir = make_run_folder(OPENCONNECT_PROGRAM);
    if (!dir) co_return std::move(dir).error();
    PreparedOpenConnect prepared;
    prepared.cleanup.push_back(run_folder_cleanup(*dir, OPENCONNECT_PROGRAM, TARGET));

    const std::string gateway = openconnect_gateway(config);
    logger.info("VPN(occ): probing {} for self-signed cert pin", gateway);
    Result<std::string> pin = err(std::string(CONNECTION_CANCELLED));
    if (halt) {
        // A probe that loses the race is dropped, which ends its program.
        auto raced = co_await rt::select_biased(halt->wait_cancelled(), probe_gateway_pin(program, gateway, deadline));
        if (raced.index() == 1) pin = std::get<1>(std::move(raced));
    } else {
        pin = co_await probe_gateway_pin(program, gateway, deadline);
    }
    if (!pin) {
        run_last_first(prepared.cleanup);
        co_return std::move(pin).error();
    }
    logger.info("VPN(occ): trusting gateway cert {}", *pin);

    prepared.command.program = program;
    prepared.command.args = openconnect_run_args(gateway, config.username, *pin);
    prepared.command.working_dir = *dir;
    prepared.command.inherit_env = false;
    prepared.command.env = program_environment(*dir);
    openconnect_split_env(prepared.command, plan);
    prepared.password = config.password;
    co_return prepared;
}

asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready) {
    SupervisorSpec spec;
    spec.program = &OPENCONNECT_PROGRAM;
    spec.name = "openconnect";
    spec.target = TARGET;
    return supervise_program(spec, std::move(command), std::move(password), std::make_shared<OpenConnectJudge>(),
                             std::move(stop), std::move(ready));
}

}  // namespace qirv::vpn::in_process
