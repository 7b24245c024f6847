#include "vpn/in_process/system/firewall.h"

#include "core/log.h"
#include "text/ascii.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/resolver.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <mutex>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::firewall"};

// The texts of addresses or prefixes, in order, with `separator` between.
template <class Items>
std::string join_texts(const Items& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item.to_string();
    }
    return out;
}

constexpr std::array<std::string_view, 5> RULES_TO_DELETE = {KILL_SWITCH_RULE_SERVER, KILL_SWITCH_RULE_LAN,
                                                            KILL_SWITCH_RULE_LOOPBACK, KILL_SWITCH_RULE_TUNNEL,
                                                            KILL_SWITCH_RULE_LOOKUPS};

// Runs one firewall program; true on exit code 0. Failures are logged with
// the program's name, the arguments and its standard error.
class FirewallProgram {
public:
    FirewallProgram(std::shared_ptr<platform::ProcessRunner> runner, Result<std::filesystem::path> program,
                    std::string name)
        : runner_(std::move(runner)), program_(std::move(program)), name_(std::move(name)) {}

    bool run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
             std::string* out = nullptr) const {
        if (!program_) {
            logger.warn("VPN(ks): spawn `{}` failed: {}", name_, program_.error().message);
            return false;
        }
        platform::ProcessCommand cmd;
        cmd.program = *program_;
        cmd.args = std::move(args);
        cmd.stdin_text = std::move(stdin_text);
        auto r = runner_->run(cmd);
        if (!r) {
            logger.warn("VPN(ks): spawn `{}` failed: {}", name_, r.error().message);
            return false;
        }
        if (!exited_ok(logger, "VPN(ks): ", name_, cmd.args, *r)) return false;
        if (out) *out = std::move(r->stdout_bytes);
        return true;
    }

    // The exit code, or nothing when the program could not be run.
    std::optional<std::uint32_t> exit_code(std::vector<std::string> args) const {
        if (!program_) return std::nullopt;
        platform::ProcessCommand cmd;
        cmd.program = *program_;
        cmd.args = std::move(args);
        auto r = runner_->run(cmd);
        if (!r) return std::nullopt;
        return r->exit_code;
    }

    // For steps that may fail without harm (deleting rules that may not
    // exist): nothing is logged; true when the program exited with 0.
    bool run_quietly(std::vector<std::string> args) const { return exit_code(std::move(args)) == 0u; }

private:
    std::shared_ptr<platform::ProcessRunner> runner_;
    Result<std::filesystem::path> program_;
    std::string name_;
};

// The recorded lockdown a crashed run left and this run took over, and the
// one this run engaged: the first is forgotten once the second is in force.
struct LockdownRecord {
    std::shared_ptr<CrashRecord> record;
    std::optional<CrashRecord::Id> adopted;
    std::optional<CrashRecord::Id> current;

    // Records the lift before a fresh lockdown goes in; false when there was one already.
    bool begin(std::vector<RecordedCommand> lift) {
        if (!record || current) return false;
        RecordEntry e;
        e.kind = std::string(RECORD_LOCKDOWN);
        e.commands = std::move(lift);
        e.keep = true;
        current = record->add(std::move(e));
        return true;
    }
    // The lockdown is in force: the one taken over is replaced by it.
    void engaged() {
        if (record && adopted) record->remove(*adopted);
        adopted.reset();
    }
    // The lockdown begun was not engaged.
    void abandon() {
        if (record && current) record->remove(*current);
        current.reset();
    }
    // Lifted: nothing of ours is in force any more.
    void lifted() {
        abandon();
        engaged();
    }
    // A kept lockdown of a crashed run: its lift commands.
    std::optional<std::vector<RecordedCommand>> adopt() {
        if (!record) return std::nullopt;
        auto kept = record->kept_lockdown();
        if (!kept) return std::nullopt;
        adopted = kept->first;
        return kept->second.commands;
    }
    // Whether a lockdown of ours found in force without a record of it may
    // be taken over: only by the run that owns the system's changes.
    bool may_adopt_unrecorded() const { return record && record->attached() && !current; }
};

// ---- netsh ----

// A path as netsh takes it: UTF-8 text, as every argument.
Result<std::string> utf8_text(Result<std::filesystem::path> path) {
    if (!path) return std::move(path).error();
    const auto u8 = path->u8string();
    return std::string(u8.begin(), u8.end());
}

// Each profile's policy before the engage; nothing where it could not be read.
using RecordedPolicy = std::array<std::optional<std::string>, FIREWALL_PROFILES.size()>;

class NetshKillSwitch final : public KillSwitch, public std::enable_shared_from_this<NetshKillSwitch> {
public:
    NetshKillSwitch(std::shared_ptr<FirewallProgram> netsh, Result<std::string> program,
                    std::shared_ptr<CrashRecord> record)
        : netsh_(std::move(netsh)), program_(std::move(program)) {
        record_.record = std::move(record);
    }

    std::optional<UndoAction> engage(const KillSwitchTarget& target) override {
        if (target.server_ips.empty()) {
            logger.warn("VPN(ks): no server IPs to allow-list; refusing to engage kill switch");
            return std::nullopt;
        }
        std::lock_guard lock(mu_);
        if (engaged_) return replace(target);
        const bool stale = delete_rules(*netsh_);

        RecordedPolicy recorded;
        for (std::size_t i = 0; i < FIREWALL_PROFILES.size(); ++i) {
            std::string out;
            if (netsh_->run(netsh_show_policy_args(FIREWALL_PROFILES[i]), std::nullopt, &out))
                recorded[i] = parse_firewall_policy(out);
            // Rules of ours were still there: the blocked outbound policy is
            // most likely a lockdown left behind, not the user's own, and
            // putting it back would cut the machine off after the lift.
            if (stale && recorded[i]) recorded[i] = without_outbound_block(*recorded[i]);
            if (!recorded[i])
                logger.warn("VPN(ks): could not read the {} firewall policy; the lift will set {}",
                            FIREWALL_PROFILES[i], DEFAULT_FIREWALL_POLICY);
        }
        record_.begin(lift_commands(&recorded));

        std::vector<std::pair<std::string_view, std::vector<std::string>>> rules = {
            {KILL_SWITCH_RULE_LOOPBACK,
             netsh_add_rule_args(KILL_SWITCH_RULE_LOOPBACK, join_texts(KILL_SWITCH_LOOPBACK, ","))},
            {KILL_SWITCH_RULE_LAN,
             netsh_add_rule_args(KILL_SWITCH_RULE_LAN, fmt::format("LocalSubnet,{},{}", join_texts(KILL_SWITCH_LAN_V4, ","),
                                                                   join_texts(KILL_SWITCH_LAN_V6, ",")))},
        };
        if (program_) {
            for (auto protocol : KILL_SWITCH_LOOKUP_PROTOCOLS)
                rules.emplace_back(KILL_SWITCH_RULE_LOOKUPS, netsh_add_lookup_rule_args(*program_, protocol));
        } else {
            logger.warn("VPN(ks): {}; our own name lookups stay blocked under the lockdown", program_.error().message);
        }
        rules.emplace_back(KILL_SWITCH_RULE_SERVER,
                           netsh_add_rule_args(KILL_SWITCH_RULE_SERVER, join_addresses(target.server_ips)));
        if (target.tunnel_address)
            rules.emplace_back(KILL_SWITCH_RULE_TUNNEL, netsh_add_tunnel_rule_args(*target.tunnel_address));
        for (auto& [name, args] : rules) {
            if (!netsh_->run(std::move(args))) {
                logger.warn("VPN(ks): could not add the firewall rule \"{}\"; kill switch not engaged", name);
                delete_rules(*netsh_);
                record_.abandon();
                return std::nullopt;
            }
        }

        if (!netsh_->run({"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"})) {
            logger.warn("VPN(ks): could not set blockoutbound policy; kill switch not engaged");
            // The command may have changed some profiles before it failed. A
            // lockdown left behind is not put back: its rules are gone by
            // now, and nothing would tell a later lift that it is ours.
            for (std::size_t i = 0; i < FIREWALL_PROFILES.size(); ++i)
                if (recorded[i]) netsh_->run(netsh_set_policy_args(FIREWALL_PROFILES[i], *recorded[i]));
            delete_rules(*netsh_);
            record_.abandon();
            return std::nullopt;
        }
        record_.engaged();
        engaged_ = Engaged{recorded, target};
        logger.info("VPN(ks): Windows Firewall lockdown engaged ({} server IP(s))", target.server_ips.size());
        return lift_action();
    }

    // Without a guard the lockdown, if any, was left by an earlier run. Its
    // rules tell whether there is one: where none exists the firewall policy
    // is the user's own and stays untouched.
    void lift() override {
        std::lock_guard lock(mu_);
        if (engaged_ || rules_present()) lift_with(*netsh_, engaged_ ? &engaged_->recorded : nullptr);
        engaged_.reset();
        record_.lifted();
    }

    // A kept lockdown, or rules of ours found in force without a record
    // (the policy before them unknown: the lift sets the default).
    std::optional<UndoAction> adopt_kept() override {
        std::lock_guard lock(mu_);
        auto commands = record_.adopt();
        if (!commands && record_.may_adopt_unrecorded() && rules_present()) {
            logger.info("VPN(ks): a Windows Firewall lockdown of ours is in force without a record; taking it over");
            commands = lift_commands(nullptr);
            record_.begin(*commands);
        }
        if (!commands) return std::nullopt;
        return UndoAction([self = shared_from_this(), commands = std::move(*commands)] {
            std::lock_guard lock(self->mu_);
            run_lift(*self->netsh_, commands);
            self->record_.lifted();
            logger.info("VPN(ks): Windows Firewall lockdown lifted");
        });
    }

    // The one a crashed or stopped run kept, with its own policy to put
    // back, and one found in force without a record.
    Result<void> lift_everything() override {
        std::lock_guard lock(mu_);
        auto commands = record_.adopt();
        if (!commands && (engaged_ || rules_present()))
            commands = lift_commands(engaged_ ? &engaged_->recorded : nullptr);
        if (commands) {
            // The record keeps the lockdown until its policy is surely back.
            if (!run_lift(*netsh_, *commands))
                return err("netsh could not put the firewall policy back; the outbound block may still be in force");
            logger.info("VPN(ks): Windows Firewall lockdown lifted");
        }
        engaged_.reset();
        record_.lifted();
        // The rules only allow: one left behind blocks nothing.
        if (rules_present()) logger.warn("VPN(ks): netsh still shows a firewall rule of ours after the lift");
        return ok();
    }

private:
    struct Engaged {
        RecordedPolicy recorded;
        KillSwitchTarget target;
    };

    // A lockdown of ours is in force: the block policy stays, and each
    // allow rule that changes is added anew before the old one goes.
    std::optional<UndoAction> replace(const KillSwitchTarget& target) {
        const std::string old_servers = join_addresses(engaged_->target.server_ips);
        const std::string new_servers = join_addresses(target.server_ips);
        if (new_servers != old_servers) {
            if (!netsh_->run(netsh_add_rule_args(KILL_SWITCH_RULE_SERVER, new_servers))) {
                logger.warn("VPN(ks): could not allow the new server; the lockdown stays as it was");
                return std::nullopt;
            }
            netsh_->run_quietly(netsh_delete_rule_args(KILL_SWITCH_RULE_SERVER, "remoteip=" + old_servers));
        }
        const auto& old_tunnel = engaged_->target.tunnel_address;
        if (target.tunnel_address != old_tunnel) {
            if (target.tunnel_address && !netsh_->run(netsh_add_tunnel_rule_args(*target.tunnel_address)))
                logger.warn("VPN(ks): could not allow the tunnel's address; its traffic stays blocked");
            if (old_tunnel)
                netsh_->run_quietly(netsh_delete_rule_args(KILL_SWITCH_RULE_TUNNEL, tunnel_rule_filter(*old_tunnel)));
        }
        engaged_->target = target;
        logger.info("VPN(ks): Windows Firewall lockdown moved ({} server IP(s))", target.server_ips.size());
        return lift_action();
    }

    UndoAction lift_action() {
        return UndoAction([self = shared_from_this()] {
            std::lock_guard lock(self->mu_);
            if (!self->engaged_) return;
            lift_with(*self->netsh_, &self->engaged_->recorded);
            self->engaged_.reset();
            self->record_.lifted();
        });
    }

    // Whether any rule of ours is there.
    bool rules_present() const {
        for (auto name : RULES_TO_DELETE) {
            auto code = netsh_->exit_code({"advfirewall", "firewall", "show", "rule", fmt::format("name={}", name)});
            // 1 is netsh's "no rules match"; anything else may hide a lockdown.
            if (code != 1u) return true;
        }
        return false;
    }

    // True when any of the rules existed.
    static bool delete_rules(const FirewallProgram& netsh) {
        bool any = false;
        for (auto name : RULES_TO_DELETE) any = netsh.run_quietly(netsh_delete_rule_args(name)) || any;
        return any;
    }

    static std::string without_outbound_block(const std::string& policy) {
        auto comma = policy.find(',');
        return policy.substr(0, comma) + ",allowoutbound";
    }

    // The lift as commands: the policy goes back before the rules go, so
    // nothing is cut meanwhile.
    static std::vector<RecordedCommand> lift_commands(const RecordedPolicy* recorded) {
        std::vector<RecordedCommand> out;
        if (!recorded) {
            out.push_back({"netsh",
                           {"advfirewall", "set", "allprofiles", "firewallpolicy", std::string(DEFAULT_FIREWALL_POLICY)},
                           std::nullopt});
        } else {
            for (std::size_t i = 0; i < FIREWALL_PROFILES.size(); ++i) {
                const auto& p = (*recorded)[i];
                out.push_back({"netsh",
                               netsh_set_policy_args(FIREWALL_PROFILES[i], p ? std::string_view(*p) : DEFAULT_FIREWALL_POLICY),
                               std::nullopt});
            }
        }
        // netsh fails to delete a rule that is not there (the tunnel's, one
        // never added): that says nothing.
        for (auto name : RULES_TO_DELETE)
            out.push_back({"netsh", netsh_delete_rule_args(name), std::nullopt, /*may_fail=*/true});
        return out;
    }

    // Runs a lift; false when a command that had to succeed did not (the
    // block policy may still be in force).
    static bool run_lift(const FirewallProgram& netsh, const std::vector<RecordedCommand>& commands) {
        bool done = true;
        for (const auto& c : commands) {
            if (c.may_fail)
                netsh.run_quietly(c.args);
            else
                done = netsh.run(c.args) && done;
        }
        return done;
    }

    static void lift_with(const FirewallProgram& netsh, const RecordedPolicy* recorded) {
        run_lift(netsh, lift_commands(recorded));
        logger.info("VPN(ks): Windows Firewall lockdown lifted");
    }

    std::shared_ptr<FirewallProgram> netsh_;
    // The running program's path as netsh takes it, or why there is none.
    Result<std::string> program_;
    std::mutex mu_;
    std::optional<Engaged> engaged_;
    LockdownRecord record_;
};

// ---- nftables ----

bool valid_interface_name(std::string_view name) {
    // Linux device names: 1..15 bytes, no blank, slash or quote; nft takes
    // them inside double quotes.
    if (name.empty() || name.size() > 15) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':';
    });
}

class NftKillSwitch final : public KillSwitch, public std::enable_shared_from_this<NftKillSwitch> {
public:
    NftKillSwitch(std::shared_ptr<FirewallProgram> nft, std::shared_ptr<CrashRecord> record) : nft_(std::move(nft)) {
        record_.record = std::move(record);
    }

    std::optional<UndoAction> engage(const KillSwitchTarget& target) override {
        if (target.server_ips.empty()) {
            logger.warn("VPN(ks): no server IPs to allow-list; refusing to engage kill switch");
            return std::nullopt;
        }
        auto script = nft_kill_switch_script(target);
        if (!script) {
            logger.warn("VPN(ks): {}; kill switch not engaged", script.error().message);
            return std::nullopt;
        }
        std::lock_guard lock(mu_);
        const bool fresh = record_.begin(lift_commands());
        // One transaction: the table appears whole, or replaces ours whole,
        // or nothing changes.
        if (!nft_->run({"-f", "-"}, std::move(*script))) {
            logger.warn("VPN(ks): could not load the nftables lockdown; kill switch not engaged");
            if (fresh) record_.abandon();
            return std::nullopt;
        }
        record_.engaged();
        logger.info("VPN(ks): nftables lockdown engaged ({} server IP(s))", target.server_ips.size());
        return lift_action();
    }

    void lift() override {
        std::lock_guard lock(mu_);
        // The switch turned off with nothing in force changes nothing and
        // tells nothing.
        if (table_present()) lift_with(*nft_);
        record_.lifted();
    }

    Result<void> lift_everything() override {
        std::lock_guard lock(mu_);
        (void)record_.adopt();
        if (table_present()) {
            if (!nft_->run({"-f", "-"}, nft_lift_script()))
                return err("nft could not remove the lockdown's table; it is still in force");
            logger.info("VPN(ks): nftables lockdown lifted");
            if (table_present()) return err("the lockdown's nftables table is still in force after its removal");
        }
        record_.lifted();
        return ok();
    }

    // A kept lockdown, or our table found in force without a record of it.
    std::optional<UndoAction> adopt_kept() override {
        std::lock_guard lock(mu_);
        if (record_.adopt()) return lift_action();
        if (!record_.may_adopt_unrecorded() ||
            !table_present())
            return std::nullopt;
        logger.info("VPN(ks): an nftables lockdown of ours is in force without a record; taking it over");
        record_.begin(lift_commands());
        return lift_action();
    }

private:
    UndoAction lift_action() {
        return UndoAction([self = shared_from_this()] { self->lift(); });
    }

    // Whether our table is in force now.
    bool table_present() const {
        return nft_->run_quietly({"list", "table", "inet", std::string(KILL_SWITCH_NFT_TABLE)});
    }

    static std::vector<RecordedCommand> lift_commands() { return {{"nft", {"-f", "-"}, nft_lift_script()}}; }

    static void lift_with(const FirewallProgram& nft) {
        if (nft.run({"-f", "-"}, nft_lift_script())) logger.info("VPN(ks): nftables lockdown lifted");
    }

    std::shared_ptr<FirewallProgram> nft_;
    std::mutex mu_;
    LockdownRecord record_;
};

}  // namespace

std::optional<std::string> parse_firewall_policy(std::string_view output) {
    static constexpr std::array<std::string_view, 3> inbound = {"blockinbound", "blockinboundalways", "allowinbound"};
    static constexpr std::array<std::string_view, 2> outbound = {"allowoutbound", "blockoutbound"};
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos < output.size()) {
        while (pos < output.size() && std::isspace(static_cast<unsigned char>(output[pos]))) ++pos;
        std::size_t end = pos;
        while (end < output.size() && !std::isspace(static_cast<unsigned char>(output[end]))) ++end;
        auto word = text::ascii_lower(output.substr(pos, end - pos));
        pos = end;
        auto comma = word.find(',');
        if (comma == std::string::npos) continue;
        auto in = std::string_view(word).substr(0, comma);
        auto out = std::string_view(word).substr(comma + 1);
        if (std::find(inbound.begin(), inbound.end(), in) == inbound.end() ||
            std::find(outbound.begin(), outbound.end(), out) == outbound.end())
            continue;
        // Two different policies in one profile's output: not the output we expect.
        if (found && *found != word) return std::nullopt;
        found = word;
    }
    return found;
}

std::vector<std::string> netsh_delete_rule_args(std::string_view rule_name, std::optional<std::string> filter) {
    std::vector<std::string> args = {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", rule_name)};
    if (filter) args.push_back(std::move(*filter));
    return args;
}

std::string tunnel_rule_filter(const text::IpAddress& tunnel_address) {
    return fmt::format("localip={}", tunnel_address.to_string());
}

std::vector<std::string> netsh_add_rule_args(std::string_view rule_name, std::string_view remote_addresses) {
    return {"advfirewall", "firewall",      "add",          "rule", fmt::format("name={}", rule_name),
            "dir=out",     "action=allow", fmt::format("remoteip={}", remote_addresses)};
}

std::vector<std::string> netsh_add_tunnel_rule_args(const text::IpAddress& tunnel_address) {
    return {"advfirewall", "firewall",      "add",          "rule", fmt::format("name={}", KILL_SWITCH_RULE_TUNNEL),
            "dir=out",     "action=allow", tunnel_rule_filter(tunnel_address)};
}

std::vector<std::string> netsh_add_lookup_rule_args(std::string_view program, std::string_view protocol) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            fmt::format("name={}", KILL_SWITCH_RULE_LOOKUPS),
            "dir=out",
            "action=allow",
            fmt::format("program={}", program),
            fmt::format("protocol={}", protocol),
            "remoteport=53"};
}

std::vector<std::string> netsh_show_policy_args(std::string_view profile) {
    return {"advfirewall", "show", std::string(profile), "firewallpolicy"};
}

std::vector<std::string> netsh_set_policy_args(std::string_view profile, std::string_view policy) {
    return {"advfirewall", "set", std::string(profile), "firewallpolicy", std::string(policy)};
}

std::string join_addresses(const std::vector<text::IpAddress>& addresses) { return join_texts(addresses, ","); }

std::shared_ptr<KillSwitch> netsh_kill_switch(std::shared_ptr<platform::ProcessRunner> runner,
                                              Result<std::filesystem::path> netsh, Result<std::filesystem::path> program,
                                              std::shared_ptr<CrashRecord> record) {
    return std::make_shared<NetshKillSwitch>(
        std::make_shared<FirewallProgram>(std::move(runner), std::move(netsh), "netsh"), utf8_text(std::move(program)),
        std::move(record));
}

Result<std::string> nft_kill_switch_script(const KillSwitchTarget& target) {
    if (target.tunnel_interface && !valid_interface_name(*target.tunnel_interface))
        return err(fmt::format("invalid tunnel device name \"{}\"", *target.tunnel_interface));

    std::vector<text::IpAddress> v4, v6;
    for (const auto& ip : target.server_ips) {
        auto& list = ip.is_v4() ? v4 : v6;
        if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
    }
    auto set_of = [](const auto& items) { return fmt::format("{{ {} }}", join_texts(items, ", ")); };

    std::string s;
    // Declaring the table first lets the delete succeed when none exists.
    s += fmt::format("table inet {0}\ndelete table inet {0}\n", KILL_SWITCH_NFT_TABLE);
    s += fmt::format("table inet {} {{\n", KILL_SWITCH_NFT_TABLE);
    s += "\tchain output {\n";
    s += "\t\ttype filter hook output priority 0; policy drop;\n";
    s += "\t\toifname \"lo\" accept\n";
    s += fmt::format("\t\tip daddr {} accept\n", KILL_SWITCH_LOOPBACK_V4.to_string());
    s += fmt::format("\t\tip6 daddr {} accept\n", KILL_SWITCH_LOOPBACK_V6.to_string());
    s += fmt::format("\t\tip daddr {} accept\n", set_of(KILL_SWITCH_LAN_V4));
    s += fmt::format("\t\tip6 daddr {} accept\n", set_of(KILL_SWITCH_LAN_V6));
    // Neighbour discovery carries no traffic of its own; without it an IPv6
    // next hop on a global or unique-local address could not be reached.
    s += "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    // Our own name lookups (vpn/resolver.h), to name servers anywhere: a
    // mark no other account can set, and no other port.
    s += fmt::format("\t\tmeta mark {:#010x} meta l4proto {{ tcp, udp }} th dport 53 accept\n", LOOKUP_SOCKET_MARK);
    if (!v4.empty()) s += fmt::format("\t\tip daddr {} accept\n", set_of(v4));
    if (!v6.empty()) s += fmt::format("\t\tip6 daddr {} accept\n", set_of(v6));
    // Everything leaving through the tunnel passes; the tunnel's address
    // alone proves nothing (any process may bind it and leave through the
    // physical device).
    if (target.tunnel_interface) s += fmt::format("\t\toifname \"{}\" accept\n", *target.tunnel_interface);
    s += "\t}\n}\n";
    return s;
}

std::string nft_lift_script() {
    return fmt::format("table inet {0}\ndelete table inet {0}\n", KILL_SWITCH_NFT_TABLE);
}

std::shared_ptr<KillSwitch> nft_kill_switch(std::shared_ptr<platform::ProcessRunner> runner,
                                            Result<std::filesystem::path> nft, std::shared_ptr<CrashRecord> record) {
    return std::make_shared<NftKillSwitch>(std::make_shared<FirewallProgram>(std::move(runner), std::move(nft), "nft"),
                                           std::move(record));
}

}  // namespace qirv::vpn::in_process
