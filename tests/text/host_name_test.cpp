#include "text/host_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qirv::text {
namespace {

TEST(HostName, LabelsOfTheirOwnCharactersOnly) {
    const std::string longest_label(63, 'a');
    // Three labels of 63 and one of 61: 253 characters with the dots.
    const std::string longest = longest_label + "." + longest_label + "." + longest_label + "." + std::string(61, 'a');
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"vpn.example.com", true},
        {"VPN.Example.COM", true},
        {"localhost", true},
        {"a-b.c-d", true},
        {"_sip._tcp.example", true},
        {"example.com.", true},
        {"10.0.0.1", true},  // a name of digits; the address readers come first where it matters
        {longest_label + ".example", true},
        {longest, true},
        {"", false},
        {".", false},
        {".example", false},
        {"example..com", false},
        {"example.com..", false},
        {"-oProxyCommand=x", false},
        {"vpn-.example", false},
        {"vpn.-example", false},
        {longest_label + "a.example", false},
        {longest + "a", false},
        {"vpn example", false},
        {"vpn.example/evil", false},
        {"a'b\"c", false},
        {"$(reboot)", false},
        {"vpn.example:443", false},
        {"[2001:db8::1]", false},
        {"\xc3\xa9t\xc3\xa9.example", false},
        {std::string("a\0b", 3), false},
        {"a\nb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_host_name(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace qirv::text
