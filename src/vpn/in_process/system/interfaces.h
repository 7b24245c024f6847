#pragma once
// The system's network devices and the addresses they hold, for finding the
// device a tunnel program set up when it printed only the address.

#include "text/ip.h"
#include "text/ip_prefix.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

struct InterfaceAddress {
    std::string device;
    // With the length of the network it belongs to; the host's (/32, /128)
    // when the system lists no netmask.
    text::IpAddressWithLength address;
};

// The first device in `list` that holds `address`.
std::optional<std::string> device_holding(const std::vector<InterfaceAddress>& list, const text::IpAddress& address);

// Every address of every device now (Linux: getifaddrs). Empty on Windows,
// whose kill switch admits a tunnel by its address, not its device.
std::vector<InterfaceAddress> interface_addresses();

// Whether the kill switch here admits the tunnel by its device, so a
// bring-up that knows only the address must learn the device.
bool kill_switch_needs_device();

// The first IPv4 address `device` holds in `list`.
std::optional<text::IpAddress> address_of(const std::vector<InterfaceAddress>& list, std::string_view device);

// Whether a device of that name exists now.
bool device_exists(std::string_view device);

// A device name "<prefix><n>" that no device has now, for a tunnel program
// to create, so that the tunnel's device is the one we named and no other;
// nothing where tunnel programs are not given a device name (Windows).
std::optional<std::string> free_device_name(std::string_view prefix);

}  // namespace qirv::vpn::in_process
