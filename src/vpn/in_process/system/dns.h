#pragma once
// The tunnel's DNS servers for the whole system while a WireGuard or
// Shadowsocks tunnel is up, and the way back. Windows: every connected
// adapter's IPv4 DNS servers through netsh, each adapter put back as it was
// (its earlier fixed servers, or DHCP). Linux: the name-server lines of
// resolv.conf, rewritten in place and restored byte for byte.

#include "core/result.h"
#include "text/ip.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/in_process/system/undo.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

class CrashRecord;

// This system's override: nothing when nothing was changed. Never fails the
// bring-up; problems are logged.
std::optional<UndoAction> apply_dns(const std::vector<text::IpAddress>& dns);

// The IPv4 addresses of the list in dotted decimal, in order.
std::vector<std::string> ipv4_server_texts(const std::vector<text::IpAddress>& dns);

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
                                            const SystemSteps& steps);

// The netsh arguments that put each adapter back: DHCP ones to DHCP, the
// others to their servers.
std::vector<std::vector<std::string>> windows_dns_restore_args(const std::vector<DnsAdapter>& adapters);

// Runs them, then logs how the adapters were put back.
void restore_windows_dns(const std::vector<DnsAdapter>& adapters, const SystemSteps& steps);

// --- Linux ---

// The text with every name-server line replaced by one line per server, at
// the place of the first (at the end when there was none); the rest as it was.
std::string rewrite_resolv_conf(std::string_view original, const std::vector<std::string>& servers);

// Overrides the file in place (it may be a bind mount, which cannot be
// renamed over) and restores its exact earlier bytes on undo.
// With a record, the file's bytes are recorded before it changes.
std::optional<UndoAction> apply_resolv_conf_dns(const std::filesystem::path& path,
                                                const std::vector<text::IpAddress>& dns,
                                                std::shared_ptr<CrashRecord> record = nullptr);

}  // namespace qirv::vpn::in_process
