/*
 * Pins the limits check_tun_config() puts on an adapter's settings, mostly by exact error text,
 * and how wintun_dll_path() turns a program's path into that of the DLL beside it.
 */
#include "platform/tun.h"

#include <gtest/gtest.h>

namespace qirv::platform {
namespace {

text::IpAddress ip(const char* s) { return *text::parse_ip(s); }

TEST(TunConfigCheck, RefusesWhatNoAdapterTakes) {
    TunConfig good{.address = text::IpAddressWithLength::host(ip("10.0.0.2"))};
    EXPECT_TRUE(check_tun_config(good));

    // Each case changes one field of a fresh copy of the accepted config, so a refusal can only
    // come from that field.
    auto v6 = good;
    v6.address = text::IpAddressWithLength::host(ip("fd00::2"));
    EXPECT_EQ(check_tun_config(v6).error().message, "address fd00::2 is not IPv4");
    auto length = good;
    for (unsigned n : {0u, 24u, 32u}) {
        length.address.length = n;
        EXPECT_TRUE(check_tun_config(length)) << n;
    }
    length.address.length = 33;
    EXPECT_EQ(check_tun_config(length).error().message, "prefix length 33 is beyond IPv4's 32");
    auto small = good;
    small.mtu = 575;
    EXPECT_EQ(check_tun_config(small).error().message, "MTU 575 is below 576");
    small.mtu = 576;
    EXPECT_TRUE(check_tun_config(small));
    auto nul = good;
    // The explicit length of 5 keeps the NUL and the x after it; built from the bare literal, the
    // name would end at "tun" and hold no NUL.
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
