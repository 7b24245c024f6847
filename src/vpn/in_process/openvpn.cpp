/*
 * Turns a user's OpenVPN profile into one the engine can run, prepares the command for it and
 * reads openvpn's log to learn how the tunnel fares. start_openvpn filters the profile line by
 * line, puts in the credentials line, appends the split plan's routes and writes the result with
 * the credentials file into a fresh run folder. supervise_openvpn then takes the command and has
 * an OpenVpnJudge read the output, which collects the tunnel's address and device from earlier
 * lines before one reports the tunnel up. The server addresses are worked out separately, from the
 * profile as the user gave it.
 */
#include "vpn/in_process/openvpn.h"

#include "core/log.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "vpn/in_process/system_command.h"
#include "vpn/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace qirv::vpn::in_process {
namespace {

constexpr std::string_view TARGET = "qirv_lib::vpn::in_process::openvpn";
const log::Target logger{TARGET};

std::atomic<std::uint64_t> run_counter{0};

// Directives that run programs, load code, read further configuration or
// write files with the engine's rights, or move its process.
constexpr std::array<std::string_view, 25> FORBIDDEN = {
    "script-security", "up",        "down",         "route-up",   "route-pre-down", "ipchange",
    "tls-verify",      "auth-user-pass-verify",     "client-connect", "client-disconnect", "learn-address",
    "plugin",          "config",    "cd",           "chroot",     "daemon",         "log",
    "log-append",      "writepid",  "status",       "tmp-dir",    "iproute",        "setenv",
    "management",      "management-client"};

// The first word of a profile line as OpenVPN reads it: quotes and
// backslash escapes resolved, a leading "--" dropped.
std::string first_word(std::string_view line) {
    // The filter compares this word, so each spelling that openvpn takes for a directive must come
    // out the same: --Up, "up" and u\p all give up.
    std::string word;
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    char quote = 0;
    // Single quotes keep a backslash as it is; outside them it takes the next character literally,
    // even a quote or a blank. A backslash that ends the line has nothing to escape and counts as
    // an ordinary character.
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word += c;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            break;
        } else {
            word += c;
        }
    }
    if (word.starts_with("--")) word.erase(0, 2);
    return ascii_lower(word);
}

// "<name>" or "</name>" on a line of its own: the name, or nothing.
std::optional<std::string> tag_name(std::string_view trimmed, bool closing) {
    const std::string_view open = closing ? "</" : "<";
    // The shortest tag has a name of one character: with the opening "<" that makes three
    // characters in all.
    if (trimmed.size() < open.size() + 2 || !trimmed.starts_with(open) || trimmed.back() != '>') return std::nullopt;
    auto name = trimmed.substr(open.size(), trimmed.size() - open.size() - 1);
    // Refusing "/" also keeps a closing tag from passing as an opening one: read with closing
    // unset, "</ca>" would give the name "/ca".
    if (name.empty() || name.find_first_of("<>/ \t") != std::string_view::npos) return std::nullopt;
    return ascii_lower(name);
}

}  // namespace

// Blocks are not tracked here, so a remote inside a <connection> block counts as well. "remote
// host 443 udp" gives host and 443; a port that is absent or does not parse becomes 1194,
// openvpn's default, and further words are ignored.
std::vector<Remote> openvpn_remotes(std::string_view profile) {
    std::vector<Remote> out;
    for (std::string_view line : split_lines(profile)) {
        line = text::trim_white_space(line);
        constexpr std::string_view prefix = "remote ";
        if (!line.starts_with(prefix)) continue;
        auto words = split_fields(line.substr(prefix.size()));
        if (words.empty()) continue;
        Remote r;
        r.host = std::string(words[0]);
        r.port = words.size() > 1 ? text::parse_u16_decimal(words[1]).value_or(1194) : 1194;
        out.push_back(std::move(r));
    }
    return out;
}

// Keeps the order of the profile's remote lines and does not remove duplicates: two remotes that
// resolve to the same address add it twice.
std::vector<text::IpAddress> openvpn_server_addresses(const OpenVpnConfig& config, HostResolver& resolver) {
    std::vector<text::IpAddress> out;
    for (const Remote& r : openvpn_remotes(config.config)) {
        auto ips = resolve_server_ips(r.host, r.port, resolver);
        out.insert(out.end(), ips.begin(), ips.end());
    }
    return out;
}

bool is_forbidden_directive(std::string_view name) {
    const std::string lower = ascii_lower(name);
    // The prefix covers the whole family of management options, including those the list does not
    // name.
    if (lower.starts_with("management")) return true;
    for (auto f : FORBIDDEN)
        if (lower == f) return true;
    return false;
}

// Kept lines are copied as written; the trimmed text and the resolved first word serve only to
// judge them. An inline block is kept or dropped as a whole, except <connection>, whose body is
// judged line by line.
FilteredProfile filter_openvpn_profile(std::string_view profile) {
    FilteredProfile out;
    // Inside an inline block: its name, and whether it is kept.
    std::optional<std::string> block;
    bool keep_block = true;
    for (std::string_view line : split_lines(profile)) {
        const auto trimmed = text::trim_white_space(line);
        if (block) {
            // Only the closing tag of the open block ends it. Any other line gives no name or a
            // different one, and so belongs to the body.
            const bool closes = tag_name(trimmed, true) == block;
            // The body of a kept block such as <ca> is data, not directives, so it is copied
            // without being judged.
            if (keep_block && (closes || *block != "connection")) {
                out.lines.emplace_back(line);
                if (closes) block.reset();
                continue;
            }
            // The body goes with its opening tag; left in, its lines would be read as directives
            // of their own.
            if (!keep_block) {
                if (closes) block.reset();
                continue;
            }
            // A <connection> block holds directives: they are judged below.
        } else if (auto name = tag_name(trimmed, false)) {
            block = *name;
            keep_block = !is_forbidden_directive(*name);
            if (keep_block)
                out.lines.emplace_back(line);
            else
                out.removed.push_back(*name);
            continue;
        }
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') {
            out.lines.emplace_back(line);
            continue;
        }
        const auto word = first_word(line);
        if (is_forbidden_directive(word)) {
            out.removed.push_back(word);
            continue;
        }
        out.lines.emplace_back(line);
    }
    return out;
}

// The quotes let the path contain blanks. openvpn reads a backslash inside them as an escape, so
// each one is doubled: run\auth.txt is written as run\\auth.txt.
std::string openvpn_credentials_line(const std::filesystem::path& auth_path) {
    std::string path;
    for (char c : path_text(auth_path)) {
        if (c == '\\') path += '\\';
        path += c;
    }
    return "auth-user-pass \"" + path + "\"";
}

std::string rewrite_openvpn_profile(const std::vector<std::string>& lines, const std::string& credentials_line) {
    std::string out;
    bool replaced = false;
    for (const auto& line : lines) {
        // Only the bare directive is replaced, the form that makes openvpn ask for the credentials
        // itself.
        if (text::trim_white_space(line) == "auth-user-pass") {
            out += credentials_line;
            replaced = true;
        } else {
            out += line;
        }
        out += '\n';
    }
    // A profile without the bare directive still gets the credentials line, at its end.
    if (!replaced) out += credentials_line + "\n";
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
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    return std::make_pair(std::string(addr), fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff,
                                                         (mask >> 8) & 0xff, mask & 0xff));
}

// In exclude mode the bypass networks are routed to net_gateway, the gateway the machine had
// before the tunnel. In include mode the tunnel networks go to vpn_gateway. A malformed entry is
// logged and skipped, and the others still apply.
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
        // Makes openvpn ignore the routes the server pushes, which could otherwise draw more than
        // the plan's networks into the tunnel. It is written even when the tunnel list is empty.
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
        auto words = split_fields(item);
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
    // 15 is the length of the text searched for, so the words begin with the device name: "TUN/TAP
    // device tun0 opened" gives tun0 and opened.
    auto words = split_fields(line.substr(at + 15));
    if (words.size() < 2 || words[1] != "opened") return std::nullopt;
    const auto name = words[0];
    // The name comes out of log text, so only a short one of plain characters is taken; without
    // slashes, and not "." or "..", it can stand as a single path component.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return std::nullopt;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return std::nullopt;
    return std::string(name);
}

LineJudge::Verdict OpenVpnJudge::judge(std::string_view line) {
    // Address and device arrive on lines of their own, before the one that reports the tunnel up,
    // so they are kept across calls. A later line, as after a reconnect, overwrites them.
    if (auto ip = pushed_ifconfig_address(line)) tunnel_.address = *ip;
    if (auto dev = opened_device(line)) tunnel_.device = *dev;
    Verdict v;
    if (line.find("Initialization Sequence Completed") != std::string_view::npos) {
        // The cases are tried in order, so a line with AUTH_FAILED gets the fixed text even if it
        // also holds one of the general errors below, which are reported by the line itself.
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
    const auto program = find_external_program(OPENVPN_PROGRAM, OPENVPN_BIN_ENV);
    logger.info("VPN(ovpn): using binary {}", path_text(program));

    QIRV_TRY(auto dir, make_run_folder(OPENVPN_PROGRAM, run_counter));
    // From here on a failure takes the folder with it: auth.txt holds the password.
    PreparedOpenVpn prepared;
    prepared.cleanup.push_back(run_folder_cleanup(dir, OPENVPN_PROGRAM, TARGET));
    // Each failure after this point must return through here, or the run folder stays on disk.
    auto fail = [&](std::string text) -> Result<PreparedOpenVpn> {
        run_last_first(prepared.cleanup);
        return err(std::move(text));
    };

    const auto profile_path = dir / "client.ovpn";
    const auto auth_path = dir / "auth.txt";
    auto filtered = filter_openvpn_profile(config.config);
    for (const auto& name : filtered.removed)
        logger.warn("VPN(ovpn): profile directive '{}' removed (it could run programs or write files)", name);
    // Our own lines are added after the filter has run, so they are not judged by it.
    std::string profile = rewrite_openvpn_profile(filtered.lines, openvpn_credentials_line(auth_path));
    for (const auto& line : openvpn_split_lines(plan)) profile += line + "\n";

    if (auto w = platform::write_private_file(profile_path, profile); !w) return fail("write profile: " + w.error().message);
    if (auto w = platform::write_private_file(auth_path, config.username + "\n" + config.password + "\n"); !w)
        return fail("write auth: " + w.error().message);

    prepared.command.program = program;
    prepared.command.args = {"--config", path_text(profile_path), "--auth-nocache", "--verb", "3"};
    // Relative file names in the profile are looked up from the run folder; a cd directive that
    // would change this has been filtered out.
    prepared.command.working_dir = dir;
    return prepared;
}

// Each call gets a new judge, so no address or device from an earlier run is carried into this
// one.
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
