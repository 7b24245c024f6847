#include "vpn/in_process/external/openvpn/openvpn.h"

#include "core/log.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "vpn/in_process/external/failure_texts.h"
#include "vpn/in_process/system/interfaces.h"
#include "vpn/in_process/system/routing.h"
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
    std::vector<Remote> remotes;
    for (auto& h : canonical->hosts)
        if (h.kind == ProfileHost::Kind::Remote) remotes.push_back(Remote{std::move(h.host), h.port});
    return remotes;
}

asio::awaitable<Result<FoundServers>> openvpn_server_addresses(const OpenVpnConfig& config,
                                                               std::shared_ptr<HostResolver> resolver,
                                                               Account account) {
    std::vector<ServerName> servers, proxies, routes;
    if (auto canonical = canonical_openvpn_profile(config.config, this_profile_system())) {
        for (auto& h : canonical->hosts) {
            ServerName name{std::move(h.host), h.port};
            switch (h.kind) {
                case ProfileHost::Kind::Remote: servers.push_back(std::move(name)); break;
                case ProfileHost::Kind::Proxy: proxies.push_back(std::move(name)); break;
                case ProfileHost::Kind::Route: routes.push_back(std::move(name)); break;
            }
        }
    }
    // Through a proxy openvpn connects to the proxy: the kill switch lets
    // it through as a server.
    servers.insert(servers.end(), proxies.begin(), proxies.end());
    return look_up_servers(std::move(resolver), std::move(servers), account, std::move(routes));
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

std::vector<std::string> openvpn_split_lines(const SplitPlan& plan) {
    std::vector<std::string> lines;
    auto add = [&](const std::vector<text::IpPrefix>& list, std::string_view gateway) {
        for (const auto& network : list) {
            const auto route = route_args(network);
            lines.push_back(fmt::format("route {} {} {}", route.network, route.mask, gateway));
        }
    };
    if (plan.tunnel_by_default) {
        add(plan.bypass_v4, "net_gateway");
    } else {
        lines.push_back("route-nopull");
        add(plan.tunnel_v4, "vpn_gateway");
    }
    if (!plan.bypass_v6.empty() || !plan.tunnel_v6.empty())
        logger.warn("VPN(ovpn): IPv6 split rules present but not applied (IPv4-only profiles)");
    if (!lines.empty())
        logger.info("VPN(ovpn): applying split ({} mode, {} bypass / {} tunnel v4 route(s))",
                    plan.tunnel_by_default ? "exclude" : "include", plan.bypass_v4.size(), plan.tunnel_v4.size());
    return lines;
}

std::vector<std::string> openvpn_own_lines(const std::optional<std::string>& device) {
    // The engine reads openvpn's lines (its routes among them): each in
    // full, none muted.
    std::vector<std::string> lines = {"suppress-timestamps", "mute 0"};
    if (device) {
        lines.push_back("dev " + *device);
        lines.push_back("dev-type tun");
    }
    return lines;
}

std::vector<std::string> without_device_lines(std::vector<std::string> profile) {
    std::erase_if(profile, [](const std::string& line) { return line == "dev" || line.starts_with("dev "); });
    return profile;
}

Result<PreparedOpenVpn> start_openvpn(const OpenVpnConfig& config, const SplitPlan& plan, const FoundServers& found) {
    auto canonical = canonical_openvpn_profile(config.config, this_profile_system());
    if (!canonical) return std::move(canonical).error();
    for (const auto& note : canonical->notes) logger.warn("VPN(ovpn): {}", note);
    // openvpn gets the addresses the daemon found and looks no name up:
    // under the kill switch its lookups would go nowhere.
    auto addressed = with_addresses(*canonical, found);
    if (!addressed) return std::move(addressed).error();
    for (const auto& note : addressed->notes) logger.warn("VPN(ovpn): {}", note);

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

    // The tunnel's device is the one we name, so that nothing the server
    // says can make another pass for it.
    prepared.device = free_device_name(OPENVPN_DEVICE_PREFIX);
    if (kill_switch_needs_device() && !prepared.device) return fail("no free name for the tunnel device");
    auto lines = prepared.device ? without_device_lines(std::move(addressed->lines)) : std::move(addressed->lines);
    for (auto& own : openvpn_own_lines(prepared.device)) lines.push_back(std::move(own));

    // Linux: openvpn sets no route and no DNS; our script hands them over.
    auto script = install_route_up_script(dir);
    if (!script) return fail(script.error().message);
    if (*script) {
        auto script_lines = openvpn_hand_over_lines((*script)->path);
        if (!script_lines) return fail(script_lines.error().message);
        lines.insert(lines.end(), script_lines->begin(), script_lines->end());
    }

    const auto profile_path = dir / "client.ovpn";
    const auto auth_path = dir / "auth.txt";
    // Where openvpn hands its network over the daemon merges the split plan
    // with it, and the profile keeps openvpn from taking the server's routes
    // and DNS in include mode; elsewhere openvpn sets the plan's routes.
    std::vector<std::string> split;
    if (!*script)
        split = openvpn_split_lines(plan);
    else if (!plan.tunnel_by_default)
        split = {"route-nopull"};
    const std::string profile = openvpn_profile_text(lines, split, openvpn_credentials_line(auth_path));
    if (*script)
        prepared.hand_over = OpenVpnHandOver{(*script)->mark, canonical->redirect_gateway,
                                             canonical->route_nopull || !plan.tunnel_by_default, plan};

    if (auto w = platform::write_private_file(profile_path, profile); !w) return fail("write profile: " + w.error().message);
    if (auto w = platform::write_private_file(auth_path, config.username + "\n" + config.password + "\n"); !w)
        return fail("write auth: " + w.error().message);

    prepared.command.program = program;
    // By a name relative to its working folder: the command line, which every
    // account may read, does not show the run folder.
    prepared.command.args = {"--config", path_text(profile_path.filename()), "--auth-nocache", "--verb", "3"};
    prepared.command.working_dir = dir;
    // Nothing of the daemon's environment; the run folder is its temporary
    // folder (openvpn will not start unless it may write there).
    prepared.command.inherit_env = false;
    prepared.command.env = program_environment(dir);
    if (auto c = confine_openvpn(prepared.command, dir); !c) return fail(c.error().message);
    return prepared;
}

asio::awaitable<Result<void>> supervise_openvpn(platform::ChildCommand command, StopReceiver stop, ReadySender ready,
                                                std::shared_ptr<OpenVpnJudge> judge, TunnelReports reports) {
    SupervisorSpec spec;
    spec.program = &OPENVPN_PROGRAM;
    spec.name = "openvpn";
    spec.target = TARGET;
    if (!judge) judge = std::make_shared<OpenVpnJudge>();
    return supervise_program(spec, std::move(command), std::nullopt, std::move(judge), std::move(stop),
                             std::move(ready), std::move(reports));
}

}  // namespace qirv::vpn::in_process
