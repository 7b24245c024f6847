/*
 * Searches a list the caller already holds, by address or by device, without asking the system
 * again.
 */
#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

std::optional<std::string> device_holding(const std::vector<InterfaceAddress>& list, const text::IpAddress& address) {
    // An entry with no device name is passed over, so a later one can still match.
    for (const auto& entry : list)
        if (entry.address.address == address && !entry.device.empty()) return entry.device;
    return std::nullopt;
}

std::optional<text::IpAddress> address_of(const std::vector<InterfaceAddress>& list, std::string_view device) {
    for (const auto& entry : list)
        if (entry.device == device && entry.address.is_v4()) return entry.address.address;
    return std::nullopt;
}

}  // namespace qirv::vpn::in_process
