// Finding a tunnel's device by the address it holds.

#include "vpn/in_process/system/interfaces.h"

#include <gtest/gtest.h>

namespace qirv::vpn::in_process {
namespace {

TEST(Interfaces, TheFirstDeviceHoldingTheAddress) {
    const auto tun = text::IpAddress::v4(10, 8, 0, 6);
    const auto v6 = *text::parse_ip("fd00::6");
    const auto host = [](const text::IpAddress& a) { return text::IpAddressWithLength::host(a); };
    const std::vector<InterfaceAddress> list = {
        {"lo", host(text::IpAddress::v4(127, 0, 0, 1))}, {"eth0", {text::IpAddress::v4(10, 8, 0, 5), 24}},
        {"", host(tun)},  // a nameless entry is never an answer
        {"tun0", host(tun)}, {"tun1", host(tun)}, {"tun2", host(v6)}};
    EXPECT_EQ(device_holding(list, tun), "tun0");
    EXPECT_EQ(device_holding(list, v6), "tun2");
    EXPECT_EQ(device_holding(list, text::IpAddress::v4(10, 8, 0, 7)), std::nullopt);
    // The same bytes in the other family are another address.
    text::IpAddress mixed = tun;
    mixed.family = text::IpAddress::Family::v6;
    EXPECT_EQ(device_holding(list, mixed), std::nullopt);
    EXPECT_EQ(device_holding({}, tun), std::nullopt);
}

}  // namespace
}  // namespace qirv::vpn::in_process
