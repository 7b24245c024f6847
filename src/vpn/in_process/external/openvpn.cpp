#include "vpn/in_process/external/openvpn.h"

#include "core/log.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qirv::vpn::in_process {
namespace {

constexpr std::string_view TARGET = "qirv_lib::vpn::in_process::openvpn";
const log::Target logger{TARGET};

}  // namespace

std::vector<Remote> openvpn_remotes(std::string_view profile) {
    auto canonical = canonical_openvpn_profile(profile, this_profile_system());
    if (!canonical) return {};
    return std::move(canonical->remotes);
}

std::vector<text::IpAddress> openvpn_server_addresses(const OpenVpnConfig& config, HostResolver& resolver) {
    std::vector<text::IpAddress> out;
    for (const Remote& r : openvpn_remotes(config.config)) {
        auto ips = resolve_server_ips(r.host, r.port, resolver);
        out.insert(out.end(), ips.begin(), ips.end());
    }
    return out;
}

std::string openvpn_credentials_line(const std::filesystem::path& auth_path) {
    std::string path;
    for (char c : path_text(auth_path)) {
        if (c == '\\') path += '\\';
        path += c;
    }
    return "auth-user-pass \"" + path + "\"";
}

std::string openvpn_profile_text(const std::vector<std::string>& profile, const std::vector<std::string>& split,
                                 const std::string& credentials_line) {
    std::string out;
    for (const auto& line : profile) out += line + '\n';
    for (const auto& line : split) out += line + '\n';
    out += credentials_line + '\n';
    return out;
}

std::optional<std::pair<std::string, std::string>> cidr_to_route(std::string_view cidr) {
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto addr = cidr.substr(0, slash);
    auto ip = text::parse_ip(addr);
    // Dotted decimal only: four parts.
    if (!ip || !ip->is_v4() || std::count(addr.begin(), addr.end(), '.') != 3) return std::nullopt;
    auto prefix = text::parse_u32_decimal(cidr.substr(slash + 1));
    if (!prefix || *prefix > 32) return std::nullopt;
    const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    return std::make_pair(std::string(addr), fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff,
                                                         (mask >> 8) & 0xff, mask & 0xff));
}

std::vector<std::string> openvpn_split_lines(const SplitPlan& plan) {
    std::vector<std::string> lines;
    auto add = [&](const std::vector<std::string>& list, std::string_view gateway, std::string_view kind) {
        for (const auto& cidr : list) {
            auto route = cidr_to_route(cidr);
            if (!route) {
                logger.warn("VPN(ovpn): skipping malformed {} CIDR '{}'", kind, cidr);
                continue;
            }
            lines.push_back(fmt::format("route {} {} {}", route->first, route->second, gateway));
        }
    };
    if (plan.tunnel_by_default) {
        add(plan.bypass_v4, "net_gateway", "bypass");
    } else {
        lines.push_back("route-nopull");
        add(plan.tunnel_v4, "vpn_gateway", "tunnel");
    }
    if (!plan.bypass_v6.empty() || !plan.tunnel_v6.empty())
        logger.warn("VPN(ovpn): IPv6 split rules present but not applied (IPv4-only profiles)");
    if (!lines.empty())
        logger.info("VPN(ovpn): applying split ({} mode, {} bypass / {} tunnel v4 route(s))",
                    plan.tunnel_by_default ? "exclude" : "include", plan.bypass_v4.size(), plan.tunnel_v4.size());
    return lines;
}

std::optional<text::IpAddress> pushed_ifconfig_address(std::string_view line) {
    const auto reply = line.find("PUSH_REPLY,");
    if (reply == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(reply);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        auto words = text::split_fields(item);
        if (words.size() >= 2 && words[0] == "ifconfig") {
            auto ip = text::parse_ip(words[1]);
            if (ip && ip->is_v4()) return *ip;
        }
    }
    return std::nullopt;
}

std::optional<std::string> opened_device(std::string_view line) {
    const auto at = line.find("TUN/TAP device ");
    if (at == std::string_view::npos) return std::nullopt;
    auto words = text::split_fields(line.substr(at + 15));
    if (words.size() < 2 || words[1] != "opened") return std::nullopt;
    const auto name = words[0];
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return std::nullopt;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return std::nullopt;
    return std::string(name);
}

bool OpenVpnJudge::reportable(std::string_view line) const {
    for (std::string_view mark : {"ERROR", "error", "Error", "FATAL", "failed", "Exiting"})
        if (line.find(mark) != std::string_view::npos) return true;
    return false;
}

LineJudge::Verdict OpenVpnJudge::judge(std::string_view line) {
    if (auto ip = pushed_ifconfig_address(line)) tunnel_.address = *ip;
    if (auto dev = opened_device(line)) tunnel_.device = *dev;
    Verdict v;
    if (line.find("Initialization Sequence Completed") != std::string_view::npos) {
        v.up = true;
    } else if (line.find("AUTH_FAILED") != std::string_view::npos) {
        v.failure = "authentication failed (check credentials)";
        v.replaces = true;
    } else if (line.find("Cannot resolve host address") != std::string_view::npos ||
               line.find("TLS Error") != std::string_view::npos ||
               line.find("Exiting due to fatal error") != std::string_view::npos) {
        v.failure = std::string(line);
    }
    return v;
}

Result<PreparedOpenVpn> start_openvpn(const OpenVpnConfig& config, const SplitPlan& plan) {
    auto canonical = canonical_openvpn_profile(config.config, this_profile_system());
    if (!canonical) return std::move(canonical).error();
    for (const auto& note : canonical->notes) logger.warn("VPN(ovpn): {}", note);

    const auto program = find_external_program(OPENVPN_PROGRAM, OPENVPN_BIN_ENV);
    logger.info("VPN(ovpn): using binary {}", path_text(program));

    QIRV_TRY(auto dir, make_run_folder(OPENVPN_PROGRAM));
    // From here on a failure takes the folder with it: auth.txt holds the password.
    PreparedOpenVpn prepared;
    prepared.cleanup.push_back(run_folder_cleanup(dir, OPENVPN_PROGRAM, TARGET));
    auto fail = [&](std::string text) -> Result<PreparedOpenVpn> {
        run_last_first(prepared.cleanup);
        return err(std::move(text));
    };

    const auto profile_path = dir / "client.ovpn";
    const auto auth_path = dir / "auth.txt";
    const std::string profile =
        openvpn_profile_text(canonical->lines, openvpn_split_lines(plan), openvpn_credentials_line(auth_path));

    if (auto w = platform::write_private_file(profile_path, profile); !w) return fail("write profile: " + w.error().message);
    if (auto w = platform::write_private_file(auth_path, config.username + "\n" + config.password + "\n"); !w)
        return fail("write auth: " + w.error().message);

    prepared.command.program = program;
    prepared.command.args = {"--config", path_text(profile_path), "--auth-nocache", "--verb", "3"};
    prepared.command.working_dir = dir;
    // Nothing of the daemon's environment; the run folder is its temporary
    // folder (openvpn will not start unless it may write there).
    prepared.command.inherit_env = false;
    prepared.command.env = program_environment(dir);
    if (auto c = confine_openvpn(prepared.command, dir); !c) return fail(c.error().message);
    return prepared;
}

asio::awaitable<Result<void>> supervise_openvpn(platform::ChildCommand command, StopReceiver stop, ReadySender ready) {
    SupervisorSpec spec;
    spec.program = &OPENVPN_PROGRAM;
    spec.name = "openvpn";
    spec.target = TARGET;
    spec.recent_lines = 15;
    return supervise_program(spec, std::move(command), std::nullopt, std::make_shared<OpenVpnJudge>(),
                             std::move(stop), std::move(ready));
}

}  // namespace qirv::vpn::in_process
