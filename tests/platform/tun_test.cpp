#include "platform/tun.h"

#include <gtest/gtest.h>

namespace qirv::platform {
namespace {

text::IpAddress ip(const char* s) { return *text::parse_ip(s); }

TEST(TunNetmask, PrefixLengthOfContiguousMasksOnly) {
    struct Row {
        const char* mask;
        int prefix;  // -1: refused
    };
    const Row rows[] = {
        {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.255.254.0", 23}, {"128.0.0.0", 1},
        {"0.0.0.0", 0},          {"255.0.255.0", -1},   {"255.255.255.1", -1}, {"0.255.255.255", -1},
        {"::", -1},
    };
    for (const auto& row : rows) {
        auto r = netmask_prefix_length(ip(row.mask));
        if (row.prefix < 0) {
            EXPECT_FALSE(r) << row.mask;
        } else {
            ASSERT_TRUE(r) << row.mask << ": " << r.error().message;
            EXPECT_EQ(*r, row.prefix) << row.mask;
        }
    }
    EXPECT_EQ(netmask_prefix_length(ip("255.0.255.0")).error().message, "netmask 255.0.255.0 is not contiguous");
}

TEST(TunConfigCheck, RefusesWhatNoAdapterTakes) {
    TunConfig good{.address = ip("10.0.0.2")};
    EXPECT_TRUE(check_tun_config(good));

    auto v6 = good;
    v6.address = ip("fd00::2");
    EXPECT_EQ(check_tun_config(v6).error().message, "address fd00::2 is not IPv4");
    auto mask = good;
    mask.netmask = ip("255.0.255.0");
    EXPECT_FALSE(check_tun_config(mask));
    auto small = good;
    small.mtu = 575;
    EXPECT_EQ(check_tun_config(small).error().message, "MTU 575 is below 576");
    small.mtu = 576;
    EXPECT_TRUE(check_tun_config(small));
    auto nul = good;
    nul.name = std::string("tun\0x", 5);
    EXPECT_FALSE(check_tun_config(nul));
}

TEST(WintunPath, BesideTheProgramOnly) {
    EXPECT_EQ(wintun_dll_path(L"C:\\Program Files\\Qirv\\qirvvpnd.exe"), L"C:\\Program Files\\Qirv\\wintun.dll");
    EXPECT_EQ(wintun_dll_path(L"\\\\?\\C:\\Q\\qirv.exe"), L"\\\\?\\C:\\Q\\wintun.dll");
    EXPECT_EQ(wintun_dll_path(L"C:/Q/qirv.exe"), L"C:/Q/wintun.dll");
    // A bare name would mean the DLL search path: refused.
    EXPECT_EQ(wintun_dll_path(L"qirv.exe"), L"");
}

}  // namespace
}  // namespace qirv::platform
