#include "vpn/in_process/external/openconnect.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/system/interfaces.h"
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

asio::awaitable<Result<std::vector<text::IpAddress>>> openconnect_server_addresses(
    const OpenConnectConfig& config, std::shared_ptr<HostResolver> resolver, Account account) {
    std::vector<ServerName> servers{ServerName{config.server, openconnect_port(config.port)}};
    return look_up_servers(std::move(resolver), std::move(servers), account);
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

namespace {

bool host_text(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
}

// A system's error text ("Connection refused", "Name or service not known").
bool reason_text(std::string_view s) {
    if (s.empty() || s.size() > 128 || !((s.front() >= 'A' && s.front() <= 'Z') || (s.front() >= 'a' && s.front() <= 'z')))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
               c == '\'' || c == '(' || c == ')' || c == '-' || c == '.';
    });
}

// "<head><host><tail>": the host in between, when it is one.
bool host_between(std::string_view line, std::string_view head, std::string_view tail) {
    if (!line.starts_with(head) || !line.ends_with(tail) || line.size() < head.size() + tail.size()) return false;
    return host_text(line.substr(head.size(), line.size() - head.size() - tail.size()));
}

// "<address>," at the start of `rest`: the address.
std::optional<text::IpAddress> address_then_comma(std::string_view rest) {
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto ip = text::parse_ip(rest.substr(0, comma));
    if (!ip) return std::nullopt;
    return *ip;
}

}  // namespace

std::optional<text::IpAddress> openconnect_address(std::string_view line) {
    if (line.starts_with("Configured as ")) {
        auto ip = address_then_comma(line.substr(14));
        if (ip && line.substr(14).find(", with SSL") != std::string_view::npos) return ip;
        return std::nullopt;
    }
    if (!line.starts_with("Connected ")) return std::nullopt;
    // "Connected as 10.0.0.2, using SSL" or "Connected tun0 as 10.0.0.2, using SSL"
    auto rest = line.substr(10);
    if (!rest.starts_with("as ")) {
        const auto blank = rest.find(' ');
        if (blank == std::string_view::npos || !host_text(rest.substr(0, blank))) return std::nullopt;
        rest = rest.substr(blank + 1);
        if (!rest.starts_with("as ")) return std::nullopt;
    }
    rest = rest.substr(3);
    auto ip = address_then_comma(rest);
    if (!ip || rest.find(", using ") == std::string_view::npos) return std::nullopt;
    return ip;
}

bool is_openconnect_connected(std::string_view line) {
    if (openconnect_address(line)) return true;
    return line.starts_with("Established DTLS connection (using ") || line == "Established EAP-TTLS session" ||
           line == "ESP session established with server";
}

std::optional<std::string> classify_openconnect_error(std::string_view line) {
    if (line == "Failed to complete authentication" || line == "Cookie was rejected by server; exiting.")
        return std::string("authentication failed (check credentials)");
    bool reached_nothing = host_between(line, "Failed to connect to host ", "") ||
                           host_between(line, "Failed to open HTTPS connection to ", "");
    // "Failed to connect to <host>:<port>: <reason>"
    if (!reached_nothing && line.starts_with("Failed to connect to ")) {
        const auto rest = line.substr(21);
        const auto sep = rest.find(": ");
        const auto port_colon = sep == std::string_view::npos ? sep : rest.rfind(':', sep - 1);
        if (sep != std::string_view::npos && port_colon != std::string_view::npos && port_colon > 0) {
            const auto port = rest.substr(port_colon + 1, sep - port_colon - 1);
            reached_nothing = host_text(rest.substr(0, port_colon)) && text::parse_u16_decimal(port).has_value() &&
                              reason_text(rest.substr(sep + 2));
        }
    }
    if (!reached_nothing && line.starts_with("Unknown VPN protocol '") && line.ends_with('\'') && line.size() > 23) {
        const auto name = line.substr(22, line.size() - 23);
        reached_nothing = std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
    }
    if (!reached_nothing)
        reached_nothing = line == "Error establishing F5 connection" || line == "Error establishing Fortinet connection";
    if (reached_nothing) return std::string(line);
    return std::nullopt;
}

OpenConnectJudge::OpenConnectJudge(std::optional<std::string> script_mark, std::optional<std::string> device,
                                   std::shared_ptr<ProgramChanges> changes)
    : mark_(std::move(script_mark)), changes_(std::move(changes)) {
    tunnel_.device = std::move(device);
}

void OpenConnectJudge::started(std::uint32_t pid) {
    if (changes_) changes_->program_started(pid);
}

LineJudge::Verdict OpenConnectJudge::judge(std::string_view line, OutputStream stream) {
    Verdict v;
    if (stream == OutputStream::Out) {
        if (mark_) {
            if (line.size() > mark_->size() && line.starts_with(*mark_) && line[mark_->size()] == ' ') {
                const auto said = line.substr(mark_->size() + 1);
                if (said == "set up") {
                    if (changes_) changes_->settle();
                    v.up = true;
                    return v;
                }
                if (said.starts_with("route ")) {
                    if (auto route = route_to(said.substr(6)); route && changes_)
                        changes_->route_line(RouteLine{true, *route});
                    return v;
                }
            }
        } else if (is_openconnect_connected(line)) {
            if (auto ip = openconnect_address(line); ip && !tunnel_.address) tunnel_.address = *ip;
            v.up = true;
            return v;
        }
    }
    v.failure = classify_openconnect_error(line);
    return v;
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string script_hook_text(std::string_view vpnc_script, std::string_view mark) {
    return "#!/bin/sh\n"
           "# openconnect runs this as root in vpnc-script's place. Before vpnc-script\n"
           "# routes anything around the tunnel, the daemon hears where to, so that\n"
           "# it can remove what a run that is cut short leaves; once vpnc-script has\n"
           "# set the connection up, the daemon hears that too.\n"
           "mark=" + shell_quoted(mark) + "\n"
           "case \"$reason\" in\n"
           "connect|attempt-reconnect)\n"
           "    [ -n \"$VPNGATEWAY\" ] && printf '%s route %s\\n' \"$mark\" \"$VPNGATEWAY\"\n"
           "    for list in CISCO_SPLIT_EXC CISCO_IPV6_SPLIT_EXC; do\n"
           "        eval \"count=\\${$list:-0}\"\n"
           "        case \"$count\" in '' | *[!0-9]*) count=0 ;; esac\n"
           "        i=0\n"
           "        while [ \"$i\" -lt \"$count\" ] && [ \"$i\" -lt 100000 ]; do\n"
           "            eval \"addr=\\${${list}_${i}_ADDR:-} len=\\${${list}_${i}_MASKLEN:-}\"\n"
           "            printf '%s route %s/%s\\n' \"$mark\" \"$addr\" \"$len\"\n"
           "            i=$((i + 1))\n"
           "        done\n"
           "    done\n"
           "    ;;\n"
           "esac\n" +
           shell_quoted(vpnc_script) + "\n"
           "status=$?\n"
           "if [ \"$reason\" = connect ] && [ \"$status\" -eq 0 ]; then\n"
           "    printf '%s set up\\n' \"$mark\"\n"
           "fi\n"
           "exit \"$status\"\n";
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
                                              const std::string& pin, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--protocol=anyconnect", gateway,   "--user=" + username, "--passwd-on-stdin",
                                     "--non-inter",           "--allow-insecure-crypto", "--no-dtls"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--servercert");
    args.push_back(pin);
    return args;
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
    auto fail = [&](std::string text) -> Result<PreparedOpenConnect> {
        run_last_first(prepared.cleanup);
        return err(std::move(text));
    };

    // The tunnel's device is the one we name, so that nothing the server
    // says can make another pass for it.
    std::vector<std::string> extra;
    prepared.device = free_device_name(OPENCONNECT_DEVICE_PREFIX);
    if (kill_switch_needs_device() && !prepared.device) co_return fail("no free name for the tunnel device");
    if (prepared.device) extra.push_back("--interface=" + *prepared.device);
    auto hook = install_script_hook(*dir);
    if (!hook) co_return fail(std::move(hook).error().message);
    if (*hook) {
        extra.push_back((*hook)->script_arg);
        prepared.script_mark = (*hook)->mark;
    }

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
    if (!pin) co_return fail(std::move(pin).error().message);
    logger.info("VPN(occ): trusting gateway cert {}", *pin);

    prepared.command.program = program;
    prepared.command.args = openconnect_run_args(gateway, config.username, *pin, extra);
    prepared.command.working_dir = *dir;
    prepared.command.inherit_env = false;
    prepared.command.env = program_environment(*dir);
    openconnect_split_env(prepared.command, plan);
    prepared.password = config.password;
    co_return prepared;
}

asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready,
                                                    std::shared_ptr<OpenConnectJudge> judge) {
    SupervisorSpec spec;
    spec.program = &OPENCONNECT_PROGRAM;
    spec.name = "openconnect";
    spec.target = TARGET;
    spec.stop_grace = OPENCONNECT_STOP_GRACE;
    if (!judge) judge = std::make_shared<OpenConnectJudge>();
    return supervise_program(spec, std::move(command), std::move(password), std::move(judge), std::move(stop),
                             std::move(ready));
}

}  // namespace qirv::vpn::in_process
