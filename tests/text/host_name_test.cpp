/*
 * Checks which texts count as host names and when two names are the same host. The first test
 * feeds one table to the syntax check, with limits of 63 characters for a label and 253 for this
 * longest name. The second compares pairs, where letter case and one trailing dot make no
 * difference.
 */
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
        // An owning string, since several rows are built by concatenation and a view of those
        // temporaries would dangle.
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

TEST(HostName, TheSameWhateverTheLetterCaseOrTrailingDot) {
    const struct {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"corp.example", "corp.example", true},
        {"corp.example", "CORP.Example", true},
        {"corp.example.", "corp.example", true},
        {"Corp.Example", "corp.example.", true},
        {"corp.example.", "corp.example.", true},
        {"corp.example", "corp.example..", false},
        {"corp.example", "orp.example", false},
        {"corp.example", "corp.example.net", false},
        {"a", "a.", true},
        {"a.b", "a", false},
    };
    // Compared in both orders, so that a dot or a longer name on either side gives the same
    // answer.
    for (const auto& c : cases) {
        EXPECT_EQ(same_host_name(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(same_host_name(c.b, c.a), c.same) << c.b << " " << c.a;
    }
}

}  // namespace
}  // namespace qirv::text
