/*
 * Checks the address header that precedes the payload, in both directions, along with the text
 * forms of targets and method names. Each good target is written, compared byte for byte with its
 * wire form, then read back with a stray byte behind it. Broken headers and unknown names must be
 * refused.
 */
#include "shadowsocks/address.h"
#include "shadowsocks/crypto.h"

#include <gtest/gtest.h>

#include <vector>

namespace qirv::shadowsocks {
namespace {

TEST(ShadowsocksAddress, WriteAndReadBack) {
    struct Case {
        Target target;
        std::vector<std::uint8_t> wire;
    };
    // The port comes last, high byte first: 8080 is 0x1f 0x90 and 443 is 0x01 0xbb. A domain has a
    // length byte before its text, 4 for "a.io".
    const Case cases[] = {
        {Target::address(text::IpAddress::v4(203, 0, 113, 10), 8080), {0x01, 203, 0, 113, 10, 0x1f, 0x90}},
        {Target::address(*text::parse_ip("::1"), 53), {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
        {Target::domain("a.io", 443), {0x03, 4, 'a', '.', 'i', 'o', 0x01, 0xbb}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.to_string());
        std::vector<std::uint8_t> out(MAX_ADDRESS_SIZE);
        auto n = write_address(c.target, out);
        ASSERT_TRUE(n);
        out.resize(*n);
        EXPECT_EQ(out, c.wire);
        EXPECT_EQ(address_size(c.target), c.wire.size());
        auto back = c.wire;
        back.push_back(0xee);  // payload after the header stays out
        auto r = read_address(back);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, c.target);
        EXPECT_EQ(r->second, c.wire.size());
    }
}

TEST(ShadowsocksAddress, Refused) {
    // That length byte limits a domain to 1 to 255 bytes.
    std::vector<std::uint8_t> out(MAX_ADDRESS_SIZE);
    EXPECT_FALSE(write_address(Target::domain("", 1), out));
    EXPECT_TRUE(write_address(Target::domain(std::string(255, 'a'), 1), out));
    EXPECT_FALSE(write_address(Target::domain(std::string(256, 'a'), 1), out));

    // In order: empty input, a port one byte short, an address cut off, a missing length, a half
    // port after a domain, an empty domain with a whole port, and an unknown type.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {}, {0x01, 1, 2, 3, 4, 0}, {0x04, 1}, {0x03}, {0x03, 3, 'a', 'b', 'c', 0}, {0x03, 0, 0, 1}, {0x05, 0, 0},
    };
    for (const auto& b : bad) EXPECT_FALSE(read_address(b)) << b.size();
}

TEST(ShadowsocksAddress, TargetText) {
    EXPECT_EQ(Target::address(*text::parse_ip("2001:db8::1"), 443).to_string(), "[2001:db8::1]:443");
    EXPECT_EQ(Target::domain("example.org", 80).to_string(), "example.org:80");
}

TEST(ShadowsocksMethod, Names) {
    for (auto name : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        auto m = parse_method(name);
        ASSERT_TRUE(m) << name;
        EXPECT_EQ(method_name(*m), name);
    }
    for (auto name : {"", "AES-256-GCM", "aes-192-gcm", "2022-blake3-aes-256-gcm", "chacha20-poly1305", "rc4-md5"})
        EXPECT_FALSE(parse_method(name)) << name;
}

}  // namespace
}  // namespace qirv::shadowsocks
