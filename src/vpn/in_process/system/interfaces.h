#pragma once
// The system's network devices and the addresses they hold, for finding the
// device a tunnel program set up when it printed only the address.

#include "text/ip.h"

#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {

struct InterfaceAddress {
    std::string device;
    text::IpAddress address;
};

// The first device in `list` that holds `address`.
std::optional<std::string> device_holding(const std::vector<InterfaceAddress>& list, const text::IpAddress& address);

// Every address of every device now (Linux: getifaddrs). Empty on Windows,
// whose kill switch admits a tunnel by its address, not its device.
std::vector<InterfaceAddress> interface_addresses();

// Whether the kill switch here admits the tunnel by its device, so a
// bring-up that knows only the address must learn the device.
bool kill_switch_needs_device();

}  // namespace qirv::vpn::in_process
