/*
 * Checks the reading, writing and arithmetic of IP prefixes and of addresses that keep their
 * length. A prefix loses its host bits when it is read, whereas an address with a length keeps
 * them and derives its network, host route and broadcast address on request. Helpers turn each
 * result or failure into one string, so the tables can hold both. The last tests tie netmasks to
 * lengths in both directions.
 */
#include "text/ip_prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace qirv::text {
namespace {

// The prefix's text, or the failure text prefixed with "!".
std::string prefix(std::string_view in, PrefixSpelling spelling) {
    // The "!" keeps a refusal from being mistaken for a prefix's text in the tables.
    auto r = parse_ip_prefix(in, spelling);
    return r ? r->to_string() : "!" + r.error().message;
}

// Refused rows share this one message, whether the address, the length or the spacing is at fault.
constexpr std::string_view bad = "!invalid IP prefix syntax";

TEST(IpPrefix, ReadExactlyOrAsTyped) {
    const struct {
        std::string_view in;
        std::string_view exact;
        std::string_view typed;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
        {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
        {"192.0.2.9", "192.0.2.9/32", "192.0.2.9/32"},
        // Host bits cleared, also within a byte.
        {"10.1.2.3/8", "10.0.0.0/8", "10.0.0.0/8"},
        {"192.168.1.7/24", "192.168.1.0/24", "192.168.1.0/24"},
        {"10.1.2.3/31", "10.1.2.2/31", "10.1.2.2/31"},
        {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
        {"192.168.1.255/23", "192.168.0.0/23", "192.168.0.0/23"},
        {"2001:db8::1/32", "2001:db8::/32", "2001:db8::/32"},
        {"2001:DB8:0:0:0:0:0:1/64", "2001:db8::/64", "2001:db8::/64"},
        {"2001:db8:ffff::/33", "2001:db8:8000::/33", "2001:db8:8000::/33"},
        {"fd00::1", "fd00::1/128", "fd00::1/128"},
        {"::/0", "::/0", "::/0"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128"},
        // Leading zeros: up to three digits exactly.
        {"10.0.0.0/08", "10.0.0.0/8", "10.0.0.0/8"},
        {"10.0.0.0/008", "10.0.0.0/8", "10.0.0.0/8"},
        {"10.0.0.0/0008", bad, "10.0.0.0/8"},
        // What a person types, not what a program hands over.
        {"10.0.0.0/+8", bad, "10.0.0.0/8"},
        {"  10.0.0.0 / 8  ", bad, "10.0.0.0/8"},
        {"10.0.0.0 /8", bad, "10.0.0.0/8"},
        {"10.0.0.0/8\t", bad, "10.0.0.0/8"},
        {"\u00a010.0.0.1\u3000", bad, "10.0.0.1/32"},
        // Lengths beyond the family's.
        {"10.0.0.0/33", bad, bad},
        {"2001:db8::/129", bad, bad},
        {"10.0.0.0/256", bad, bad},
        {"10.0.0.0/99999999999999999999", bad, bad},
        // Junk.
        {"", bad, bad},
        {"   ", bad, bad},
        {"10.0.0.0/", bad, bad},
        {"10.0.0.0/-1", bad, bad},
        {"10.0.0.0/+", bad, bad},
        {"10.0.0.0/-", bad, bad},
        {"10.0.0.0/8x", bad, bad},
        {"10.0.0.0/8/8", bad, bad},
        {"10.0.0.0/8 dev eth0", bad, bad},
        {"10.0.0.0/8\nroute add", bad, bad},
        {"$(reboot)/8", bad, bad},
        {"/8", bad, bad},
        {"010.0.0.1", bad, bad},
        {"example.com", bad, bad},
        {"[::1]", bad, bad},
        {"fe80::1%1", bad, bad},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefix(c.in, PrefixSpelling::exact), c.exact) << "input: " << c.in;
        EXPECT_EQ(prefix(c.in, PrefixSpelling::typed), c.typed) << "input: " << c.in;
    }
}

// Built from values instead of text, the length is still checked against the family: 33 is refused
// for IPv4 and 129 for IPv6. host takes no length and uses the family's full one, so it returns a
// prefix directly and not an optional.
TEST(IpPrefix, OfAnAddressAndALength) {
    const auto v4 = IpAddress::v4(10, 1, 2, 3);
    const auto v6 = parse_ip("2001:db8::1").value();
    EXPECT_EQ(IpPrefix::of(v4, 16)->to_string(), "10.1.0.0/16");
    EXPECT_EQ(IpPrefix::of(v4, 33), std::nullopt);
    EXPECT_EQ(IpPrefix::of(v6, 128)->to_string(), "2001:db8::1/128");
    EXPECT_EQ(IpPrefix::of(v6, 129), std::nullopt);
    EXPECT_EQ(IpPrefix::host(v4).to_string(), "10.1.2.3/32");
    EXPECT_EQ(IpPrefix::host(v6).to_string(), "2001:db8::1/128");
}

// The address with its length as read, or the failure text prefixed with "!".
std::string with_length(std::string_view in, PrefixSpelling spelling = PrefixSpelling::exact,
                        BareAddress bare = BareAddress::host) {
    // The defaults of this helper are the strict ones for spelling, with a bare address read as a
    // single host.
    auto r = parse_ip_address_with_length(in, spelling, bare);
    return r ? r->to_string() : "!" + r.error().message;
}

TEST(IpAddressWithLength, KeepsTheHostBitsBesideItsNetwork) {
    const struct {
        std::string_view in;
        std::string_view read;
        std::string_view network;
        std::string_view host_route;
    } cases[] = {
        {"10.8.0.6/24", "10.8.0.6/24", "10.8.0.0/24", "10.8.0.6/32"},
        {"10.1.2.3/31", "10.1.2.3/31", "10.1.2.2/31", "10.1.2.3/32"},
        {"192.168.1.255/23", "192.168.1.255/23", "192.168.0.0/23", "192.168.1.255/32"},
        {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0", "10.1.2.3/32"},
        {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
        {"10.1.2.3/008", "10.1.2.3/8", "10.0.0.0/8", "10.1.2.3/32"},
        {"192.0.2.9", "192.0.2.9/32", "192.0.2.9/32", "192.0.2.9/32"},
        {"2001:DB8:0:0:0:0:0:1/64", "2001:db8::1/64", "2001:db8::/64", "2001:db8::1/128"},
        {"2001:db8:ffff::1/33", "2001:db8:ffff::1/33", "2001:db8:8000::/33", "2001:db8:ffff::1/128"},
        {"fd00::5/128", "fd00::5/128", "fd00::5/128", "fd00::5/128"},
        {"fd00::5/0", "fd00::5/0", "::/0", "fd00::5/128"},
        {"fd00::5", "fd00::5/128", "fd00::5/128", "fd00::5/128"},
        {"::ffff:10.0.0.1/96", "::ffff:10.0.0.1/96", "::ffff:0.0.0.0/96", "::ffff:10.0.0.1/128"},
    };
    for (const auto& c : cases) {
        const auto read = parse_ip_address_with_length(c.in);
        // Stops the test here on a refusal, as the lines below dereference the result.
        ASSERT_TRUE(read) << "input: " << c.in;
        EXPECT_EQ(read->to_string(), c.read) << "input: " << c.in;
        EXPECT_EQ(read->network().to_string(), c.network) << "input: " << c.in;
        EXPECT_EQ(read->host_route().to_string(), c.host_route) << "input: " << c.in;
        // The written form reads back as itself; as a prefix the text is the network.
        EXPECT_EQ(with_length(c.read), c.read) << "input: " << c.in;
        // Ties the two parsers together: reading the text as a prefix must give the same network
        // as reading the address first and deriving it.
        EXPECT_EQ(prefix(c.in, PrefixSpelling::exact), c.network) << "input: " << c.in;
    }
}

TEST(IpAddressWithLength, RefusesWhatAPrefixRefuses) {
    constexpr std::string_view refused = "!invalid IP prefix syntax";
    // The length rules are the same as for a prefix, though the address part would be valid in
    // most of these. "+8" and "0008" are refused just because the spelling is exact.
    for (std::string_view in : {"10.0.0.1/33", "2001:db8::1/129", "10.0.0.1/256", "10.0.0.1/0008", "10.0.0.1/",
                                "10.0.0.1/-1", "10.0.0.1/+8", "10.0.0.1/8x", "10.0.0.1/8/8", "10.0.0.1/8 dev eth0",
                                " 10.0.0.1/8", "/8", "", "010.0.0.1/8", "example.com/8", "[::1]/64", "fe80::1%1/64"})
        EXPECT_EQ(with_length(in), refused) << "input: " << in;
    // As typed: white space and a "+" pass, a length beyond the family's not.
    EXPECT_EQ(with_length(" 10.0.0.1 / +08 ", PrefixSpelling::typed), "10.0.0.1/8");
    // The looser spelling forgives blanks, not the range: 33 is still too long for IPv4.
    EXPECT_EQ(with_length(" 10.0.0.1 / 33 ", PrefixSpelling::typed), refused);
    // A bare address, where the length must be written.
    EXPECT_EQ(with_length("fd00::5", PrefixSpelling::exact, BareAddress::refused), refused);
    // The same address passes once its length is written, so the refusal above is due to the
    // missing length alone.
    EXPECT_EQ(with_length("fd00::5/64", PrefixSpelling::exact, BareAddress::refused), "fd00::5/64");
}

TEST(IpAddressWithLength, OfAnAddressAndALength) {
    const auto v4 = IpAddress::v4(10, 1, 2, 3);
    const auto v6 = parse_ip("2001:db8::1").value();
    EXPECT_EQ(IpAddressWithLength::of(v4, 0)->to_string(), "10.1.2.3/0");
    EXPECT_EQ(IpAddressWithLength::of(v4, 32)->to_string(), "10.1.2.3/32");
    EXPECT_EQ(IpAddressWithLength::of(v4, 33), std::nullopt);
    EXPECT_EQ(IpAddressWithLength::of(v6, 128)->to_string(), "2001:db8::1/128");
    EXPECT_EQ(IpAddressWithLength::of(v6, 129), std::nullopt);
    // host is the same value as of with the family's full length, 32 or 128.
    EXPECT_EQ(IpAddressWithLength::host(v4), IpAddressWithLength::of(v4, 32));
    EXPECT_EQ(IpAddressWithLength::host(v6), IpAddressWithLength::of(v6, 128));
}

// The arithmetic at the edges of each family's lengths: network, broadcast
// and, for IPv4, the netmask of the length.
TEST(IpAddressWithLength, NetworkBroadcastAndMaskAtTheBoundaries) {
    const struct {
        std::string_view in;
        std::string_view network;
        std::string_view broadcast;  // empty: none
        std::string_view mask;       // empty: IPv6
    } cases[] = {
        {"10.1.2.3/0", "0.0.0.0/0", "255.255.255.255", "0.0.0.0"},
        {"10.1.2.3/1", "0.0.0.0/1", "127.255.255.255", "128.0.0.0"},
        {"192.168.1.7/24", "192.168.1.0/24", "192.168.1.255", "255.255.255.0"},
        {"192.168.1.7/23", "192.168.0.0/23", "192.168.1.255", "255.255.254.0"},
        {"10.1.2.5/30", "10.1.2.4/30", "10.1.2.7", "255.255.255.252"},
        // Too small to keep a broadcast address apart.
        {"10.1.2.3/31", "10.1.2.2/31", "", "255.255.255.254"},
        {"10.1.2.3/32", "10.1.2.3/32", "", "255.255.255.255"},
        // IPv6 has no broadcast address.
        {"2001:db8::1/0", "::/0", "", ""},
        {"2001:db8:1:2:3:4:5:6/64", "2001:db8:1:2::/64", "", ""},
        {"2001:db8::ff/127", "2001:db8::fe/127", "", ""},
        {"2001:db8::ff/128", "2001:db8::ff/128", "", ""},
    };
    for (const auto& c : cases) {
        const auto a = parse_ip_address_with_length(c.in).value();
        EXPECT_EQ(a.network().to_string(), c.network) << c.in;
        const auto b = a.broadcast();
        // A missing broadcast address becomes an empty text, which is what the table writes for
        // none.
        EXPECT_EQ(b ? b->to_string() : "", c.broadcast) << c.in;
        // The mask function makes IPv4 masks, so IPv6 rows skip it and leave their mask column
        // empty.
        if (a.is_v4()) {
            EXPECT_EQ(ipv4_netmask(a.length).to_string(), c.mask) << c.in;
        }
    }
}

// An interface's address with the netmask the system lists beside it.
TEST(IpAddressWithLength, WithTheNetmaskAnInterfaceListGives) {
    const struct {
        std::string_view address;
        std::string_view mask;
        std::string_view read;  // empty: none
    } cases[] = {
        {"192.168.7.20", "255.255.255.0", "192.168.7.20/24"},
        {"192.168.7.20", "0.0.0.0", "192.168.7.20/0"},
        {"192.168.7.20", "255.255.255.254", "192.168.7.20/31"},
        {"192.168.7.20", "255.255.255.255", "192.168.7.20/32"},
        // Ones apart, which no system sets: each one counts.
        {"192.168.7.20", "255.0.255.0", "192.168.7.20/16"},
        {"fe80::1234", "::", "fe80::1234/0"},
        {"fe80::1234", "ffff:ffff:ffff:ffff::", "fe80::1234/64"},
        {"fe80::1234", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "fe80::1234/127"},
        {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::1/128"},
        // A mask of the other family.
        {"192.168.7.20", "ffff::", ""},
        {"fe80::1234", "255.255.255.0", ""},
    };
    for (const auto& c : cases) {
        // Both texts must parse, as value() throws on a failure; a mismatch of families shows up
        // in the result instead.
        const auto read = IpAddressWithLength::with_netmask(parse_ip(c.address).value(), parse_ip(c.mask).value());
        EXPECT_EQ(read ? read->to_string() : "", c.read) << c.address << " " << c.mask;
    }
}

// The length of a mask is defined just for IPv4 masks whose ones all come first.
TEST(IpPrefix, Ipv4NetmaskAndItsLength) {
    const struct {
        unsigned length;
        std::string_view mask;
    } cases[] = {
        {0, "0.0.0.0"},         {1, "128.0.0.0"},         {8, "255.0.0.0"},         {12, "255.240.0.0"},
        {23, "255.255.254.0"}, {24, "255.255.255.0"},    {31, "255.255.255.254"}, {32, "255.255.255.255"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipv4_netmask(c.length).to_string(), c.mask) << c.length;
        // The reverse reading starts from the table's text, so it doesn't depend on ipv4_netmask
        // being right.
        EXPECT_EQ(ipv4_netmask_length(parse_ip(c.mask).value()), c.length) << c.mask;
    }
    // Covers the lengths the table leaves out; the bound is inclusive because 32 is a valid
    // length.
    for (unsigned length = 0; length <= 32; ++length)
        EXPECT_EQ(ipv4_netmask_length(ipv4_netmask(length)), length) << length;
    for (std::string_view mask : {"255.0.255.0", "0.255.255.255", "255.255.255.253", "127.0.0.0", "ffff::"})
        EXPECT_EQ(ipv4_netmask_length(parse_ip(mask).value()), std::nullopt) << mask;
}

}  // namespace
}  // namespace qirv::text
