/*
 * Reads addresses and device names from the kernel through getifaddrs and if_nametoindex. Each
 * call asks afresh and keeps nothing, so an answer holds only for that moment. Failure to list
 * addresses looks the same as having none.
 */
#include "vpn/in_process/system/interfaces.h"

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qirv::vpn::in_process {

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs gives a null ifa_addr for a device without an address, so this comes before
        // the family is read.
        if (!i->ifa_addr || !i->ifa_name) continue;
        text::IpAddress ip, mask;
        std::size_t size = 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            ip.family = mask.family = text::IpAddress::Family::v4;
            size = 4;
            std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, size);
            if (i->ifa_netmask)
                std::memcpy(mask.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, size);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            ip.family = mask.family = text::IpAddress::Family::v6;
            size = 16;
            std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, size);
            if (i->ifa_netmask)
                std::memcpy(mask.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr, size);
        } else {
            continue;
        }
        const auto address = i->ifa_netmask ? text::IpAddressWithLength::with_netmask(ip, mask) : std::nullopt;
        out.push_back({i->ifa_name, address.value_or(text::IpAddressWithLength::host(ip))});
    }
    ::freeifaddrs(list);
    return out;
}

bool kill_switch_needs_device() { return true; }

bool device_exists(std::string_view device) {
    // if_nametoindex needs a terminated string, which a string_view does not promise.
    const std::string name(device);
    return ::if_nametoindex(name.c_str()) != 0;
}

std::optional<std::string> free_device_name(std::string_view prefix) {
    // Tries 0 to 99, lowest first: with tun0 and tun1 present, "tun" gives tun2. With all hundred
    // taken there is no name.
    for (int n = 0; n < 100; ++n) {
        std::string name = std::string(prefix) + std::to_string(n);
        if (!device_exists(name)) return name;
    }
    return std::nullopt;
}

}  // namespace qirv::vpn::in_process
