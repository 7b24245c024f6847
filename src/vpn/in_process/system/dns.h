#pragma once
// The tunnel's DNS servers for the whole system while a tunnel is up, and
// the way back. Windows: every connected adapter's IPv4 DNS servers through
// netsh, each adapter put back as it was (its earlier fixed servers, or
// DHCP). Linux: the name-server lines of resolv.conf, and its search line
// when the tunnel has domains, rewritten in place and restored byte for byte.
//
// And whom the engine's own lookups ask while a lockdown of ours is in
// force: past a local stub (systemd-resolved's on 127.0.0.53), whose own
// queries carry no mark of ours and stay dropped, its upstream name servers.

#include "core/result.h"
#include "text/ip.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/in_process/system/undo.h"
#include "vpn/resolver.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

class CrashRecord;

// A tunnel's DNS.
struct DnsSettings {
    std::vector<text::IpAddress> servers;
    // Search domains, host names (Linux; Windows leaves the adapters' own).
    std::vector<std::string> domains;
    // The IPv6 servers are routed into the tunnel too, and so are set as
    // well. Otherwise only the IPv4 ones are: the in-process tunnels carry
    // IPv4 alone, and an IPv6 server would be asked around the tunnel.
    bool ipv6 = false;
};

// The DNS step (apply_dns, or a stand-in in tests).
using DnsStep = std::function<std::optional<UndoAction>(const DnsSettings& dns)>;

// DNS a tunnel set, which a later network of the same tunnel takes over in
// place (openvpn's restart hands a new one over), so that the machine's own
// name servers are never in force in between.
struct DnsInForce {
    // Writes the servers over the machine's own settings, in place of the
    // ones in force, under the crash record's entry of the first (which puts
    // the machine's settings back); with no server to write, or when the
    // writing fails, puts the machine's settings back. Whether the tunnel's
    // servers are in force after it.
    std::function<bool(const DnsSettings& dns)> rewrite;
    // Puts the machine's settings back and forgets the entry; once.
    UndoAction put_back;
};

// Sets DNS that a later network may take over; nothing when nothing changed.
using DnsOverride = std::function<std::optional<DnsInForce>(const DnsSettings& dns)>;

// This system's override: nothing when nothing was changed. Never fails the
// bring-up; problems are logged.
std::optional<UndoAction> apply_dns(const DnsSettings& dns);

// What glibc's resolver reads of resolv.conf: 3 name servers (MAXNS), and a
// search list of 6 domains (MAXDNSRCH) within a 256-byte buffer, its
// terminating NUL included. More would be ignored, or cut mid-name.
inline constexpr std::size_t RESOLV_CONF_NAME_SERVERS = 3;
inline constexpr std::size_t RESOLV_CONF_SEARCH_DOMAINS = 6;
inline constexpr std::size_t RESOLV_CONF_SEARCH_LENGTH = 256 - 1;

// The IPv4 addresses of the list as text, in order, and the IPv6 ones too
// with `ipv6`.
std::vector<std::string> server_texts(const std::vector<text::IpAddress>& servers, bool ipv6 = false);

// ["a", "b"]: each text in double quotes (quote and backslash escaped).
std::string quoted_list(const std::vector<std::string>& texts);

// --- Windows ---

struct DnsAdapter {
    std::string name;  // the adapter's friendly name, as netsh takes it
    // The IPv4 DNS servers set by hand before the override; empty when the
    // adapter took them from DHCP.
    std::vector<std::string> static_servers;
    friend bool operator==(const DnsAdapter&, const DnsAdapter&) = default;
};

using AdapterLister = std::function<Result<std::vector<DnsAdapter>>()>;

// The connected adapters with IPv4, loopback left out (IP Helper API).
Result<std::vector<DnsAdapter>> list_connected_adapters();

// The fixed servers of a registry NameServer value ("1.1.1.1,8.8.8.8" or
// blank-separated); IPv4 addresses only.
std::vector<std::string> parse_name_server_value(std::string_view value);

std::optional<UndoAction> apply_windows_dns(const std::vector<text::IpAddress>& dns, const AdapterLister& adapters,
                                            const SystemAccess& access);

// The netsh arguments that put each adapter back: DHCP ones to DHCP, the
// others to their servers.
std::vector<std::vector<std::string>> windows_dns_restore_args(const std::vector<DnsAdapter>& adapters);

// Runs them, then logs how the adapters were put back.
void restore_windows_dns(const std::vector<DnsAdapter>& adapters, const SystemAccess& access);

// --- Linux ---

// The search list while the tunnel is up: the tunnel's domains, then the
// machine's own (`machine`, from the file), each once (text::same_host_name),
// as many as the resolver reads. Empty when none of the tunnel's is taken.
// The tunnel's are host names, read as such where they are handed over.
std::vector<std::string> search_list(const std::vector<std::string>& tunnel, const std::vector<std::string>& machine);

// The text with every name-server line replaced by one line per server (the
// first RESOLV_CONF_NAME_SERVERS), at the place of the first (at the end
// when there was none). With domains, every search and domain line is
// replaced by one search line (search_list of them and the file's own), at
// the place of the first (after the name servers when there was none). The
// rest as it was.
std::string rewrite_resolv_conf(std::string_view original, const std::vector<std::string>& servers,
                                const std::vector<std::string>& domains = {});

// Overrides the file in place (it may be a bind mount, which cannot be
// renamed over) and restores its exact earlier bytes on undo; nothing
// changes without a server to set. With a record, the file's bytes are
// recorded before it changes.
std::optional<UndoAction> apply_resolv_conf_dns(const std::filesystem::path& path, const DnsSettings& dns,
                                                std::shared_ptr<CrashRecord> record = nullptr);

// The same, taken over in place by a later rewrite: each rewrite starts
// from the file's bytes before the first override, never from the servers
// written since.
std::optional<DnsInForce> override_resolv_conf(const std::filesystem::path& path, const DnsSettings& dns,
                                               std::shared_ptr<CrashRecord> record = nullptr);

// This system's resolv.conf with the process's crash record (Linux, where
// programs hand their networks over).
std::optional<DnsInForce> override_dns(const DnsSettings& dns);
// --- The engine's own lookups under a lockdown ---

inline constexpr std::string_view RESOLV_CONF = "/etc/resolv.conf";
// Where systemd-resolved publishes the upstream name servers its stub asks,
// for programs that ask them directly.
inline constexpr std::string_view STUB_UPSTREAM_FILE = "/run/systemd/resolve/resolv.conf";
// A resolv.conf larger than this is not read for name servers.
inline constexpr std::size_t RESOLV_CONF_MAX_SIZE = 64 * 1024;

// The name servers of a resolv.conf text: the address of each "nameserver"
// line, in order, each once. Other lines, and addresses with a zone
// ("fe80::1%eth0"), are left out.
std::vector<text::IpAddress> resolv_conf_name_servers(std::string_view text);

// Whom a lookup asks in place of a local stub: when `resolv_conf` names name
// servers and all of them are this machine's (loopback or unspecified), the
// others that `published` (the stub's upstream file) names, as many as the
// resolver reads. None otherwise, or when `published` names none: the lookup
// asks what resolv.conf names.
std::vector<text::IpAddress> name_servers_past_stub(std::string_view resolv_conf, std::string_view published);

// name_servers_past_stub of the two files; one that cannot be read (missing,
// not a regular file, larger than RESOLV_CONF_MAX_SIZE) names none.
std::vector<text::IpAddress> name_servers_past_stub_files(const std::filesystem::path& resolv_conf,
                                                          const std::filesystem::path& published);

// This system's: Linux RESOLV_CONF past STUB_UPSTREAM_FILE; none on Windows,
// where lookups ask the adapters' name servers.
std::vector<text::IpAddress> system_name_servers_past_stub();

// Whether the resolv.conf file names name servers and all of them are this
// machine's: a local stub, whose own queries a lockdown of ours drops.
bool names_only_local_stubs(const std::filesystem::path& resolv_conf);
// This system's: Linux RESOLV_CONF; never on Windows.
bool system_names_only_local_stubs();

// The system's resolver, asking at each lookup the name servers past this
// system's local stub when there is one (port 53), else what the system's
// settings name.
std::shared_ptr<HostResolver> resolver_past_local_stub();

}  // namespace qirv::vpn::in_process
