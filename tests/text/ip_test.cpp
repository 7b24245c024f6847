/*
 * Runs text through the IP and socket address parsers and checks what comes back. Two helpers turn
 * either outcome into one string, the address written back or the failure text, so accepted and
 * refused inputs share a table. Two further tests look at the parsed values themselves.
 */
#include "text/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace qirv::text {
namespace {

// Canonical text of the parsed address, or the failure text prefixed with "!".
std::string ip(std::string_view in) {
    auto r = parse_ip(in);
    return r ? r->to_string() : "!" + r.error().message;
}

std::string sock(std::string_view in) {
    auto r = parse_socket_address(in);
    return r ? r->to_string() : "!" + r.error().message;
}

// The leading "!" is the one ip() and sock() add, so a row with this text matches a failed parse
// and not an address.
constexpr std::string_view bad_ip = "!invalid IP address syntax";
constexpr std::string_view bad_sock = "!invalid socket address syntax";

// The text written back need not be the text read. In 2001:db8:0:0:1:0:0:0 the zero runs are two
// and three groups long, so the second becomes "::" and the first is spelled out. The "::" in
// 1:2:3:4:5:6:7:: stands for a single group, which is written as 0.
TEST(Ip, ParsesAndWritesCanonicalText) {
    const struct {
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.0.0.1", "10.0.0.1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of equal runs
        {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},                      // longest run wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // a single zero stays
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
        {"::1.2.3.4", "::102:304"},  // IPv4-compatible: no dotted form
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"fe80::0001", "fe80::1"},
        // refused
        {"", bad_ip},
        {"01.2.3.4", bad_ip},
        {"1.2.3.04", bad_ip},
        {"1.2.3.256", bad_ip},
        {"1.2.3", bad_ip},
        {"1.2.3.4.5", bad_ip},
        {"1.2.3.4 ", bad_ip},
        {" 1.2.3.4", bad_ip},
        {"1..2.3", bad_ip},
        {"+1.2.3.4", bad_ip},
        {":::", bad_ip},
        {"1:::2", bad_ip},
        {"1::2::3", bad_ip},
        {"::00000", bad_ip},
        {"::10000", bad_ip},
        {"1:2:3:4:5:6:7:8:9", bad_ip},
        {"1:2:3:4:5:6:7:8::", bad_ip},
        {"::1:2:3:4:5:6:7:8", bad_ip},
        {"1:2:3:4:5:6:7", bad_ip},
        {"1:2:3:4:5:6:7:1.2.3.4", bad_ip},
        {"1.2.3.4::", bad_ip},
        {"::ffff:1.2.3.4:1", bad_ip},
        {"::ffff:01.2.3.4", bad_ip},
        {":1::", bad_ip},
        {"[::1]", bad_ip},
        {"::1/128", bad_ip},
        {"fe80::1%1", bad_ip},
        {"g::", bad_ip},
    };
    for (const auto& c : cases) EXPECT_EQ(ip(c.in), c.want) << "input: " << c.in;
}

TEST(Ip, FamiliesAndOrdering) {
    auto v4 = parse_ip("1.2.3.4");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->is_v4());
    EXPECT_EQ(*v4, IpAddress::v4(1, 2, 3, 4));
    auto mapped = parse_ip("::ffff:1.2.3.4");
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->is_v6());
    EXPECT_NE(*v4, *mapped);
    EXPECT_LT(IpAddress::v4(1, 2, 3, 4), IpAddress::v4(1, 2, 3, 5));
}

// IPv6 needs brackets, since in ::1:80 the port's colon can't be told from the address's own; IPv4
// must come without them. The zone is decimal, up to the largest 32-bit value.
TEST(SocketAddress, ParsesAndWritesCanonicalText) {
    const struct {
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"1.2.3.4:51820", "1.2.3.4:51820"},
        {"1.2.3.4:0", "1.2.3.4:0"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"1.2.3.4:080", "1.2.3.4:80"},  // leading zeros are fine in a port
        {"[::1]:80", "[::1]:80"},
        {"[2001:DB8::0:1]:443", "[2001:db8::1]:443"},
        {"[fe80::1%3]:80", "[fe80::1%3]:80"},
        {"[fe80::1%0]:80", "[fe80::1]:80"},  // zone 0 means none
        {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
        {"[::ffff:1.2.3.4]:53", "[::ffff:1.2.3.4]:53"},
        // refused
        {"1.2.3.4:65536", bad_sock},
        {"1.2.3.4:", bad_sock},
        {"1.2.3.4", bad_sock},
        {"1.2.3.4:-1", bad_sock},
        {"1.2.3.4:+80", bad_sock},
        {"1.2.3.4:80 ", bad_sock},
        {"01.2.3.4:80", bad_sock},
        {"::1:80", bad_sock},
        {"[::1]", bad_sock},
        {"[::1]80", bad_sock},
        {"[1.2.3.4]:80", bad_sock},
        {"[fe80::1%]:80", bad_sock},
        {"[fe80::1%eth0]:80", bad_sock},
        {"[fe80::1%4294967296]:80", bad_sock},
        {"[::1:80", bad_sock},
        {"1.2.3.4%1:80", bad_sock},
        {"example.com:80", bad_sock},
        {"", bad_sock},
    };
    for (const auto& c : cases) EXPECT_EQ(sock(c.in), c.want) << "input: " << c.in;
}

TEST(SocketAddress, FieldsFromText) {
    auto sa = parse_socket_address("[fe80::1%7]:51820");
    ASSERT_TRUE(sa);
    EXPECT_EQ(sa->zone, 7u);
    EXPECT_EQ(sa->port, 51820);
    // The bytes are in network order: fe80::1 has 0xfe at index 0 and 1 at index 15.
    EXPECT_EQ(sa->ip.bytes[0], 0xfe);
    EXPECT_EQ(sa->ip.bytes[15], 1);
    // Built in the order ip, port, zone; with zone 0 no % part would be written for IPv6 either.
    SocketAddress v4{IpAddress::v4(127, 0, 0, 1), 8080, 0};
    EXPECT_EQ(v4.to_string(), "127.0.0.1:8080");
}

}  // namespace
}  // namespace qirv::text
