/*
 * Checks key derivation and the TCP and UDP codecs purely in memory, with no sockets. Fixed
 * vectors pin the exact bytes; the other tests seal data with one object and open it with another
 * that shares the key, since a codec under test carries its own state. Streams and datagrams are
 * then split, cut or altered to see what comes out and what is refused. Where the encoder cannot
 * produce the wanted input, the test seals it by hand with the derived subkey.
 */
#include "shadowsocks/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qirv::shadowsocks {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        // High half first, so 0x1f becomes "1f".
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// A fixed salt makes the sealed bytes repeatable, which comparison with known vectors or with a
// second encoder needs. Encoders built without one choose their own.
std::vector<std::uint8_t> counting_salt(std::size_t n) {
    std::vector<std::uint8_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = std::uint8_t(i);
    return s;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

const Method METHODS[] = {Method::aes_128_gcm, Method::aes_256_gcm, Method::chacha20_ietf_poly1305};

// Computed independently of this code (Python's cryptography and a libgcrypt
// prototype agree): password "testpass", salt 00 01 02 ..., the first chunk
// carrying the header of 203.0.113.10:8080.
struct Kat {
    // The expected values are hex text, compared with the output of hex(). length_block is the
    // sealed 2-byte length with its 16-byte tag, 18 bytes; payload_block is the 7-byte header with
    // its tag, 23 bytes.
    Method method;
    const char* master;
    const char* subkey;
    const char* length_block;
    const char* payload_block;
};
// The two methods with 32-byte keys share master key and subkey, because derivation depends on the
// password, salt and size but not on the cipher. They differ only in the sealed blocks.
const Kat KATS[] = {
    {Method::aes_128_gcm, "179ad45c6ce2cb97cf1029e212046e81", "38212cf53e24c7342a9b1621b49ae83c",
     "44614a81aa532aa0f080b8ada152c6b4a86a", "0cf5f593ae6e8df7202647d9886e9000f9d1d23fc77903"},
    {Method::aes_256_gcm, "179ad45c6ce2cb97cf1029e212046e819c8f2c7095d28bf624ab97143b51ac4b",
     "0b08bc2a826e9b8196a2a5d163ecfaa46f9e6a48669e6482304440ac5f37b916", "29b2bd3a103d341936728938140a51787c03",
     "a861eececce602593b142815e535965f4298f55287caba"},
    {Method::chacha20_ietf_poly1305, "179ad45c6ce2cb97cf1029e212046e819c8f2c7095d28bf624ab97143b51ac4b",
     "0b08bc2a826e9b8196a2a5d163ecfaa46f9e6a48669e6482304440ac5f37b916", "f63aeb06032e8ebb7afb4b45b997e491f773",
     "54657a5df63d3edd1fb3fb68ab29aaccada64eab13f3c8"},
};

TEST(ShadowsocksKat, MasterKeySubkeyAndFirstChunk) {
    for (const Kat& k : KATS) {
        SCOPED_TRACE(std::string(method_name(k.method)));
        const auto key = master_key("testpass", key_size(k.method));
        EXPECT_EQ(hex(key), k.master);
        // The salt is as long as the key: 16 or 32 bytes.
        const auto salt = counting_salt(key_size(k.method));
        std::vector<std::uint8_t> sub(key_size(k.method));
        session_subkey(key, salt, sub);
        EXPECT_EQ(hex(sub), k.subkey);

        std::array<std::uint8_t, MAX_ADDRESS_SIZE> header;
        auto n = write_address(Target::address(text::IpAddress::v4(203, 0, 113, 10), 8080), header);
        ASSERT_TRUE(n);
        ASSERT_EQ(hex(std::span(header.data(), *n)), "01cb00710a1f90");

        TcpEncoder enc(k.method, key, salt);
        std::vector<std::uint8_t> wire;
        enc.seal(std::span(header.data(), *n), wire);
        // 16 + 18 + 23 = 57 bytes for aes-128-gcm, 73 for the other two. The salt itself goes out
        // in the clear, ahead of the first chunk.
        ASSERT_EQ(wire.size(), salt.size() + 18 + 23);
        EXPECT_EQ(hex(std::span(wire).first(salt.size())), hex(salt));
        EXPECT_EQ(hex(std::span(wire).subspan(salt.size(), 18)), k.length_block);
        EXPECT_EQ(hex(std::span(wire).subspan(salt.size() + 18)), k.payload_block);

        // And our own decoder reads it back.
        TcpDecoder dec(k.method, key);
        std::vector<std::uint8_t> plain;
        ASSERT_TRUE(dec.decode(wire, plain));
        EXPECT_EQ(hex(plain), "01cb00710a1f90");
        EXPECT_TRUE(dec.finish());
    }
}

TEST(ShadowsocksKat, PasswordLongerThanOneDigestAndEmpty) {
    // Key derivation past the first MD5 block uses D1 || pw, not pw alone:
    // both 32-byte keys above start with the 16-byte key of aes-128-gcm.
    EXPECT_EQ(hex(master_key("", 16)), "d47674ac2c7e54972b55dccb0338e717");  // MD5("")
    // One MD5 digest gives 16 bytes, so a 32-byte key needs a second round even for a one-letter
    // password.
    EXPECT_EQ(master_key("x", 32).size(), 32u);
}

// A stream of several chunks (one larger than the chunk limit), sealed once
// and fed to the decoder split at every byte position, and byte by byte.
TEST(ShadowsocksTcp, DecoderAcceptsAnySplit) {
    for (Method m : METHODS) {
        SCOPED_TRACE(std::string(method_name(m)));
        const auto key = master_key("split", key_size(m));
        std::vector<std::uint8_t> plain(MAX_CHUNK_PAYLOAD + 100);
        // The pattern repeats only every 256 bytes, so lost or swapped pieces show up in the
        // comparison.
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i * 7);
        TcpEncoder enc(m, key);
        std::vector<std::uint8_t> wire;
        enc.seal(std::span(plain).first(5), wire);
        enc.seal(std::span(plain).subspan(5), wire);
        // The first 5 bytes make one chunk. The remaining MAX_CHUNK_PAYLOAD + 95 exceed the limit
        // and make two, hence three overheads and a single salt.
        EXPECT_EQ(wire.size(), key_size(m) + plain.size() + 3 * CHUNK_OVERHEAD);

        // Steps by one byte near both ends, where the salt, the first length blocks and the last
        // tag lie, and by 97 in between to save time. The last 200 bytes are again stepped singly,
        // so the cut at wire.size() is reached as well.
        for (std::size_t cut = 0; cut <= wire.size(); cut += (cut < 200 || cut + 200 > wire.size()) ? 1 : 97) {
            TcpDecoder dec(m, key);
            std::vector<std::uint8_t> got;
            ASSERT_TRUE(dec.decode(std::span(wire).first(cut), got)) << cut;
            ASSERT_TRUE(dec.decode(std::span(wire).subspan(cut), got)) << cut;
            ASSERT_EQ(got, plain) << cut;
            EXPECT_TRUE(dec.finish());
        }
        TcpDecoder dec(m, key);
        std::vector<std::uint8_t> got;
        for (std::uint8_t b : wire) ASSERT_TRUE(dec.decode(std::span(&b, 1), got));
        EXPECT_EQ(got, plain);
    }
}

// What a decoder gives before a chunk is whole: nothing, never unchecked bytes.
// Chunks sealed where they lie are the bytes seal() makes from the same
// plaintext, and the decoder takes them back.
TEST(ShadowsocksTcp, SealingInPlaceMatchesSealing) {
    for (const Method m : {Method::aes_128_gcm, Method::aes_256_gcm, Method::chacha20_ietf_poly1305}) {
        SCOPED_TRACE(std::string(method_name(m)));
        const auto key = master_key("in place", key_size(m));
        const auto salt = counting_salt(key_size(m));
        // Both encoders have the same key and salt and must seal the same sequence of chunks, as
        // each chunk's bytes depend on how many were sealed before it.
        TcpEncoder copying(m, key, salt), in_place(m, key, salt);
        std::vector<std::uint8_t> expected, wire;
        copying.seal(std::vector<std::uint8_t>{1, 2, 3}, expected);
        in_place.seal(std::vector<std::uint8_t>{1, 2, 3}, wire);  // the salt goes with the first
        std::vector<std::uint8_t> plain;
        // The sizes run from the smallest chunk to the largest allowed. A short one follows the
        // largest to show that the two encoders are still in step.
        for (const std::size_t n : {std::size_t(1), std::size_t(1000), MAX_CHUNK_PAYLOAD, std::size_t(77)}) {
            std::vector<std::uint8_t> part(n);
            for (std::size_t i = 0; i < n; ++i) part[i] = static_cast<std::uint8_t>(i * 7 + n);
            plain.insert(plain.end(), part.begin(), part.end());
            copying.seal(part, expected);
            // The caller leaves CHUNK_HEAD bytes free before the payload for the sealed length,
            // and room behind it for the tag. With an overhead of 34 bytes, a payload of 77 needs
            // a frame of 111.
            std::vector<std::uint8_t> frame(n + CHUNK_OVERHEAD);
            std::copy(part.begin(), part.end(), frame.begin() + CHUNK_HEAD);
            ASSERT_EQ(in_place.seal_in_place(frame, n), frame.size());
            wire.insert(wire.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(wire, expected);
        TcpDecoder dec(m, key);
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(dec.decode(wire, out));
        // Skips the 3 bytes that went through seal() at the start, which `plain` does not hold.
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 3, out.end()), plain);
    }
}

TEST(ShadowsocksTcp, PartialChunkYieldsNothing) {
    const auto key = master_key("p", 32);
    TcpEncoder enc(Method::aes_256_gcm, key);
    std::vector<std::uint8_t> wire;
    enc.seal(bytes_of("hello"), wire);
    TcpDecoder dec(Method::aes_256_gcm, key);
    std::vector<std::uint8_t> got;
    // Only the last byte of the payload's tag is missing. The decoder accepts the input, since
    // more may follow, but holds all the plaintext back; finish() fails because the stream would
    // end inside a chunk.
    ASSERT_TRUE(dec.decode(std::span(wire).first(wire.size() - 1), got));
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(dec.finish());
    ASSERT_TRUE(dec.decode(std::span(wire).last(1), got));
    EXPECT_EQ(got, bytes_of("hello"));
}

TEST(ShadowsocksTcp, BadInputFailsForGood) {
    const auto key = master_key("right", 32);
    TcpEncoder enc(Method::chacha20_ietf_poly1305, key);
    std::vector<std::uint8_t> wire;
    enc.seal(bytes_of("first chunk"), wire);
    enc.seal(bytes_of("second"), wire);
    // The salt takes bytes 0 to 31 and the first chunk 34 + 11 bytes, so the second chunk starts
    // at 77.
    const std::size_t salt = 32, first_end = salt + CHUNK_OVERHEAD + 11;

    struct Case {
        const char* name;
        // Counting from the salt's end, offset 0 is the first byte of the sealed length, 17 the
        // last byte of its tag and 18 the first payload byte. For the second chunk, first_end + 20
        // falls on its third payload byte.
        std::size_t flip;  // byte to alter, or npos
        const char* password;
        Method method;
        const char* error;
        std::size_t plain_before;  // plaintext given out before the failure
    };
    const Case cases[] = {
        {"wrong password", std::string::npos, "wrong", Method::chacha20_ietf_poly1305, "authentication failed", 0},
        {"wrong method", std::string::npos, "right", Method::aes_256_gcm, "authentication failed", 0},
        {"salt altered", 3, "right", Method::chacha20_ietf_poly1305, "authentication failed", 0},
        {"length altered", salt, "right", Method::chacha20_ietf_poly1305, "authentication failed", 0},
        {"length tag altered", salt + 17, "right", Method::chacha20_ietf_poly1305, "authentication failed", 0},
        {"payload altered", salt + 18, "right", Method::chacha20_ietf_poly1305, "authentication failed", 0},
        {"second chunk altered", first_end + 20, "right", Method::chacha20_ietf_poly1305, "authentication failed", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = wire;
        if (c.flip != std::string::npos) w[c.flip] ^= 0x40;
        // The key is sized for the decoder's method. Both methods used here take 32 bytes, so in
        // the wrong-method case the salt and key agree and only the cipher differs.
        TcpDecoder dec(c.method, master_key(c.password, key_size(c.method)));
        std::vector<std::uint8_t> got;
        auto r = dec.decode(w, got);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        // A chunk that was verified before the failure stays in `got`: altering the second one
        // still leaves the 11 bytes of "first chunk".
        EXPECT_EQ(got.size(), c.plain_before);
        // Nothing more comes out of a failed stream.
        EXPECT_FALSE(dec.decode(wire, got));
        EXPECT_EQ(got.size(), c.plain_before);
        EXPECT_FALSE(dec.finish());
    }
}

TEST(ShadowsocksTcp, InvalidLengthsAreRefused) {
    // Zero, the first value above the limit of 0x3FFF, and the largest that two bytes can hold.
    for (std::uint16_t len : {std::uint16_t(0), std::uint16_t(0x4000), std::uint16_t(0xFFFF)}) {
        SCOPED_TRACE(len);
        const auto key = master_key("k", 16);
        const auto salt = counting_salt(16);
        std::vector<std::uint8_t> sub(16);
        session_subkey(key, salt, sub);
        // The length is sealed with the proper subkey, so it passes authentication and the refusal
        // must come from the range check.
        Aead a(Method::aes_128_gcm, sub);
        std::vector<std::uint8_t> wire = salt;
        // High byte first, so 0x4000 is stored as 0x40 0x00; the other 16 bytes are room for the
        // tag.
        std::uint8_t block[18] = {std::uint8_t(len >> 8), std::uint8_t(len)};
        a.seal(std::span(block, 2), std::span<std::uint8_t, TAG_SIZE>(block + 2, TAG_SIZE));
        wire.insert(wire.end(), block, block + 18);
        TcpDecoder dec(Method::aes_128_gcm, key);
        std::vector<std::uint8_t> got;
        auto r = dec.decode(wire, got);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("invalid chunk length " + std::to_string(len)), std::string::npos);
    }
}

TEST(ShadowsocksTcp, StreamCutInsideAChunk) {
    const auto key = master_key("cut", 32);
    TcpEncoder enc(Method::aes_256_gcm, key);
    std::vector<std::uint8_t> wire;
    enc.seal(bytes_of("abc"), wire);
    // The whole stream is 32 + 34 + 3 = 69 bytes. Cut at 5 it ends within the salt, at 40 within
    // the length block and at 68 one byte short of the tag, and finish() must fail for each. It
    // succeeds at 0, at 32 and at 69.
    for (std::size_t cut : {std::size_t(0), std::size_t(5), std::size_t(32), std::size_t(40), wire.size() - 1,
                            wire.size()}) {
        TcpDecoder dec(Method::aes_256_gcm, key);
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(dec.decode(std::span(wire).first(cut), got));
        // Ending before the salt is complete or between chunks is clean.
        const bool clean = cut == 0 || cut == wire.size() || cut == 32;
        EXPECT_EQ(bool(dec.finish()), clean) << cut;
    }
}

TEST(ShadowsocksUdp, RoundTripAndBadDatagrams) {
    const Target targets[] = {Target::address(text::IpAddress::v4(10, 1, 2, 3), 53),
                              Target::address(*text::parse_ip("2001:db8::1"), 443),
                              Target::domain("example.org", 8080)};
    for (Method m : METHODS) {
        SCOPED_TRACE(std::string(method_name(m)));
        const auto key = master_key("udp", key_size(m));
        UdpCodec sender(m, key), receiver(m, key);
        for (const Target& t : targets) {
            std::vector<std::uint8_t> packet(2048);
            auto n = sender.seal(t, bytes_of("payload"), packet);
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, key_size(m) + address_size(t) + 7 + TAG_SIZE);
            packet.resize(*n);
            // Copied before open() so that the cases below start from the datagram as sealed,
            // whatever open() leaves in `packet`.
            auto again = packet;
            auto opened = receiver.open(packet);
            ASSERT_TRUE(opened) << opened.error().message;
            EXPECT_EQ(opened->source, t);
            EXPECT_EQ(std::vector<std::uint8_t>(opened->payload.begin(), opened->payload.end()), bytes_of("payload"));

            // Every byte altered, the datagram cut short, and a wrong key: refused.
            for (std::size_t i = 0; i < again.size(); ++i) {
                auto bad = again;
                bad[i] ^= 1;
                ASSERT_FALSE(receiver.open(bad)) << i;
            }
            // Nothing at all, the salt alone, room for salt and tag but no content, and one byte
            // short.
            for (std::size_t len : {std::size_t(0), key_size(m), key_size(m) + TAG_SIZE, again.size() - 1}) {
                auto bad = std::vector<std::uint8_t>(again.begin(), again.begin() + std::ptrdiff_t(len));
                ASSERT_FALSE(receiver.open(bad)) << len;
            }
            UdpCodec other(m, master_key("other", key_size(m)));
            auto copy = again;
            auto r = other.open(copy);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "datagram authentication failed");
        }
        // Two datagrams to the same target never share a salt.
        std::vector<std::uint8_t> a(256), b(256);
        ASSERT_TRUE(sender.seal(targets[0], {}, a));
        ASSERT_TRUE(sender.seal(targets[0], {}, b));
        // Target and payload are the same in both, and only the leading salt is compared.
        EXPECT_NE(hex(std::span(a).first(key_size(m))), hex(std::span(b).first(key_size(m))));
    }
}

TEST(ShadowsocksUdp, OutputTooSmall) {
    UdpCodec c(Method::aes_128_gcm, master_key("x", 16));
    // The datagram needs 16 + 7 + 4 + 16 = 43 bytes and the buffer has 42, the closest size that
    // must still fail.
    std::vector<std::uint8_t> out(16 + 7 + 16 + 3);
    auto r = c.seal(Target::address(text::IpAddress::v4(1, 2, 3, 4), 1), bytes_of("four"), out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("does not fit"), std::string::npos);
}

// A sealed datagram whose plaintext holds a broken address.
TEST(ShadowsocksUdp, AuthenticDatagramWithBadAddress) {
    const auto key = master_key("x", 16);
    const auto salt = counting_salt(16);
    std::vector<std::uint8_t> sub(16);
    session_subkey(key, salt, sub);
    // An unknown type, an IPv4 address cut after two bytes, a domain of length zero, and a domain
    // that claims 9 bytes but has far fewer.
    for (auto body : {std::vector<std::uint8_t>{0x09, 1, 2}, std::vector<std::uint8_t>{0x01, 1, 2},
                      std::vector<std::uint8_t>{0x03, 0, 0, 53}, std::vector<std::uint8_t>{0x03, 9, 'a', 0, 53}}) {
        // Made anew for each body, so that each seal is the first one under the subkey, as in a
        // datagram of its own.
        Aead a(Method::aes_128_gcm, sub);
        std::vector<std::uint8_t> packet = salt;
        packet.insert(packet.end(), body.begin(), body.end());
        packet.resize(packet.size() + TAG_SIZE);
        // Seals the body where it lies, behind the 16-byte salt, and puts the tag right after it.
        // The datagram is therefore authentic, and open() can refuse it only for its address.
        a.seal(std::span(packet).subspan(16, body.size()),
               std::span<std::uint8_t, TAG_SIZE>(packet.data() + 16 + body.size(), TAG_SIZE));
        UdpCodec c(Method::aes_128_gcm, key);
        auto r = c.open(packet);
        ASSERT_FALSE(r);
    }
}

}  // namespace
}  // namespace qirv::shadowsocks
