#pragma once
// The kill switch: outbound traffic locked down to loopback, the local
// networks, the VPN server and the tunnel itself, and to name servers
// anywhere for the engine's own lookups alone (the next connect must find
// its server by name): on Linux the sockets our resolver marks
// (LOOKUP_SOCKET_MARK, vpn/resolver.h), on Windows the running program.
//
// Windows: the firewall through `netsh advfirewall`: allow rules first, then
// the outbound block policy on every profile, so a half-built lockdown never
// cuts the tunnel; a failing step removes what was added. The lift puts back
// each profile's policy as it was before the engage.
// Linux: one nftables table of our own, loaded in one transaction and
// removed whole on lift.
//
// Both outlast the process: a lockdown left by a crashed run stays in force
// (fail closed) until a later lift.

#include "platform/process.h"
#include "text/ip.h"
#include "text/ip_prefix.h"
#include "vpn/in_process/system/undo.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

inline constexpr std::string_view KILL_SWITCH_RULE_SERVER = "QirvVPN Kill Switch - Server";
inline constexpr std::string_view KILL_SWITCH_RULE_LAN = "QirvVPN Kill Switch - LAN";
inline constexpr std::string_view KILL_SWITCH_RULE_LOOPBACK = "QirvVPN Kill Switch - Loopback";
inline constexpr std::string_view KILL_SWITCH_RULE_TUNNEL = "QirvVPN Kill Switch - Tunnel";
// This program's own name lookups: two rules of this name, UDP and TCP.
inline constexpr std::string_view KILL_SWITCH_RULE_LOOKUPS = "QirvVPN Kill Switch - Lookups";
inline constexpr std::array<std::string_view, 2> KILL_SWITCH_LOOKUP_PROTOCOLS = {"UDP", "TCP"};

// Loopback: nftables lets all of IPv4's network through, netsh each
// family's address.
inline constexpr text::IpPrefix KILL_SWITCH_LOOPBACK_V4{text::IpAddress::v4(127, 0, 0, 0), 8};
inline constexpr text::IpAddress KILL_SWITCH_LOOPBACK_V6 =
    text::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
inline constexpr std::array<text::IpAddress, 2> KILL_SWITCH_LOOPBACK = {text::IpAddress::v4(127, 0, 0, 1),
                                                                        KILL_SWITCH_LOOPBACK_V6};
// The local networks: private, link-local and multicast (netsh adds the
// machine's own subnet, "LocalSubnet").
inline constexpr std::array<text::IpPrefix, 5> KILL_SWITCH_LAN_V4 = {
    text::IpPrefix{text::IpAddress::v4(10, 0, 0, 0), 8}, text::IpPrefix{text::IpAddress::v4(172, 16, 0, 0), 12},
    text::IpPrefix{text::IpAddress::v4(192, 168, 0, 0), 16}, text::IpPrefix{text::IpAddress::v4(169, 254, 0, 0), 16},
    text::IpPrefix{text::IpAddress::v4(224, 0, 0, 0), 4}};
inline constexpr std::array<text::IpPrefix, 2> KILL_SWITCH_LAN_V6 = {
    text::IpPrefix{text::IpAddress::v6({0xff}), 8}, text::IpPrefix{text::IpAddress::v6({0xfe, 0x80}), 10}};

// The nftables table that holds the Linux lockdown.
inline constexpr std::string_view KILL_SWITCH_NFT_TABLE = "qirvvpn_killswitch";

// What the lockdown lets through besides loopback and the local networks.
struct KillSwitchTarget {
    std::vector<text::IpAddress> server_ips;
    // The tunnel's own address (Windows allow rule by local address).
    std::optional<text::IpAddress> tunnel_address;
    // The tunnel device (Linux: everything leaving through it passes; a
    // packet with the tunnel's address leaving elsewhere does not).
    std::optional<std::string> tunnel_interface;
    friend bool operator==(const KillSwitchTarget&, const KillSwitchTarget&) = default;
};

// The kill switch as the engine drives it. Calls block on the firewall
// commands.
class KillSwitch {
public:
    virtual ~KillSwitch() = default;
    // The action that lifts the lockdown, or nothing when it was not engaged
    // (nothing is left behind then). A lockdown of ours already in force is
    // replaced with no moment in which traffic passes; the lift action of
    // the old one must then be dropped, not run. When the replacement fails
    // the old lockdown stays in force.
    virtual std::optional<UndoAction> engage(const KillSwitchTarget& target) = 0;
    // Lifts a lockdown nobody holds a lift action for (left by a crashed
    // run); harmless when none is in force.
    virtual void lift() = 0;
    // The lift of a lockdown a crashed run left in force, now held by this
    // run: one the crash record keeps as still wanted, or, when this run
    // owns the system's changes (its record is attached), one of ours found
    // in force that the record lost. Nothing when none.
    virtual std::optional<UndoAction> adopt_kept() { return std::nullopt; }
    // For the product's removal: lifts whatever lockdown of ours is in
    // force, the one the record keeps (with the policy it recorded) or one
    // found without a record, and forgets it. An error when it may still be
    // in force; the record then keeps it.
    virtual Result<void> lift_everything() = 0;
};

class CrashRecord;

// The firewall of this system, its commands run through `runner`; each
// lockdown is recorded in the process's crash record.
std::shared_ptr<KillSwitch> system_kill_switch(std::shared_ptr<platform::ProcessRunner> runner);

// ---- Windows: netsh advfirewall ----

// The three firewall profiles, as netsh names them in `set`/`show`.
inline constexpr std::array<std::string_view, 3> FIREWALL_PROFILES = {"domainprofile", "privateprofile",
                                                                      "publicprofile"};

// "blockinbound,allowoutbound": what a lift sets where no earlier policy is known.
inline constexpr std::string_view DEFAULT_FIREWALL_POLICY = "blockinbound,allowoutbound";

// One profile's policy in the form `set ... firewallpolicy` takes
// ("blockinbound,allowoutbound"), read from the output of
// `netsh advfirewall show <profile> firewallpolicy`. Only the policy word is
// read, not the translated labels around it; nothing when none is found or
// the policy is not configured.
std::optional<std::string> parse_firewall_policy(std::string_view netsh_output);

// Deletes the rules of that name; with a filter ("remoteip=..."), only those
// that match it.
std::vector<std::string> netsh_delete_rule_args(std::string_view rule_name,
                                                std::optional<std::string> filter = std::nullopt);
// An outbound allow rule to the given remote addresses.
std::vector<std::string> netsh_add_rule_args(std::string_view rule_name, std::string_view remote_addresses);
// The outbound allow rule for traffic from the tunnel's address.
std::vector<std::string> netsh_add_tunnel_rule_args(const text::IpAddress& tunnel_address);
// The outbound allow rule for `program`'s own name lookups (its path):
// remote port 53 over `protocol` ("UDP", "TCP"), that program alone.
std::vector<std::string> netsh_add_lookup_rule_args(std::string_view program, std::string_view protocol);
std::vector<std::string> netsh_show_policy_args(std::string_view profile);
std::vector<std::string> netsh_set_policy_args(std::string_view profile, std::string_view policy);

// The server addresses in canonical text joined with ",", in the order given.
std::string join_addresses(const std::vector<text::IpAddress>& addresses);

// The tunnel rule's argument: "localip=<address>".
std::string tunnel_rule_filter(const text::IpAddress& tunnel_address);

// The netsh kill switch; `netsh` is the program's path (or why there is none),
// `program` the running program's, whose name lookups pass the lockdown
// (without it they stay blocked). With a record, each lockdown's lift is
// recorded while it is in force.
std::shared_ptr<KillSwitch> netsh_kill_switch(std::shared_ptr<platform::ProcessRunner> runner,
                                              Result<std::filesystem::path> netsh,
                                              Result<std::filesystem::path> program,
                                              std::shared_ptr<CrashRecord> record = nullptr);

// ---- Linux: nftables ----

// The `nft -f -` script that replaces any earlier table of ours with the
// lockdown for `target`; an error for a tunnel device name nft cannot take.
Result<std::string> nft_kill_switch_script(const KillSwitchTarget& target);
// The `nft -f -` script that removes our table, present or not.
std::string nft_lift_script();

std::shared_ptr<KillSwitch> nft_kill_switch(std::shared_ptr<platform::ProcessRunner> runner,
                                            Result<std::filesystem::path> nft,
                                            std::shared_ptr<CrashRecord> record = nullptr);

}  // namespace qirv::vpn::in_process
