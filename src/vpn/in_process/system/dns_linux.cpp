/*
 * Binds the path-taking resolv.conf functions to this system's real files. Both overrides pass the
 * process's crash record, so the file's earlier bytes are recorded before the first write.
 */
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/dns.h"

namespace qirv::vpn::in_process {

std::optional<DnsInForce> override_dns(const DnsSettings& dns) {
    return override_resolv_conf(RESOLV_CONF, dns, process_crash_record());
}

std::optional<UndoAction> apply_dns(const DnsSettings& dns) {
    return apply_resolv_conf_dns(RESOLV_CONF, dns, process_crash_record());
}

std::vector<text::IpAddress> system_name_servers_past_stub() {
    return name_servers_past_stub_files(RESOLV_CONF, STUB_UPSTREAM_FILE);
}

bool system_names_only_local_stubs() { return names_only_local_stubs(RESOLV_CONF); }

}  // namespace qirv::vpn::in_process
