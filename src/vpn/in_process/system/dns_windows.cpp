#include "platform/files.h"
#include "platform/utf16.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/dns.h"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <memory>

namespace qirv::vpn::in_process {
namespace {

// The fixed servers the user set on the adapter; none when it uses DHCP.
std::vector<std::string> fixed_servers(const std::string& adapter_guid) {
    const std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + platform::to_utf16(adapter_guid);
    DWORD size = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return {};
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
        return {};
    value.resize(size / sizeof(wchar_t));
    return parse_name_server_value(platform::from_utf16(value));
}

}  // namespace

Result<std::vector<DnsAdapter>> list_connected_adapters() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_UNICAST;
    ULONG size = 16 * 1024;
    std::unique_ptr<unsigned char[]> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few rounds settle it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer = std::make_unique<unsigned char[]>(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<DnsAdapter>{};
    if (rc != ERROR_SUCCESS) return err("GetAdaptersAddresses failed: " + std::to_string(rc));

    std::vector<DnsAdapter> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        if (!(a->Flags & IP_ADAPTER_IPV4_ENABLED) || !a->FriendlyName) continue;
        DnsAdapter adapter;
        adapter.name = platform::from_utf16(a->FriendlyName);
        if (a->AdapterName) adapter.static_servers = fixed_servers(a->AdapterName);
        out.push_back(std::move(adapter));
    }
    return out;
}

std::optional<UndoAction> apply_dns(const DnsSettings& dns) {
    return apply_windows_dns(dns.servers, list_connected_adapters, system_access());
}

// No stub of that kind: c-ares asks the adapters' name servers, and the
// lockdown admits this program's lookups to them.
std::vector<text::IpAddress> system_name_servers_past_stub() { return {}; }

bool system_names_only_local_stubs() { return false; }

}  // namespace qirv::vpn::in_process
