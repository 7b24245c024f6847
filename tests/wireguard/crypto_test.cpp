// Known answers for every primitive the handshake and the data path use.
#include "wireguard/crypto.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::wireguard {
namespace {

// Two digits make one byte, so "07ff" gives 7 and 255. The bound i + 1 < size drops an odd last
// digit instead of reading past the end.
std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A vector of the wrong length is reported but the test goes on, so the copy is limited to the
// shorter of the two sizes and the rest of the array stays zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
    auto v = unhex(hex);
    EXPECT_EQ(v.size(), N);
    std::array<std::uint8_t, N> a{};
    std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
    return a;
}

// High half of the byte first, in lower case, so 0xc3 becomes "c3" and compares directly with the
// published vectors.
std::string hex(Bytes b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) s += {digits[c >> 4], digits[c & 15]};
    return s;
}

// A view, not a copy: the characters must outlive the result. String literals do, and their
// terminating zero is not counted.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// RFC 7748 section 5.2 and 6.1.
TEST(X25519, Rfc7748Vectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // One iteration of the section 5.2 loop: k = u = 9.
        {"0900000000000000000000000000000000000000000000000000000000000000",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
        // Section 6.1: Alice's private with Bob's public, and back.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases) {
        Key out;
        ASSERT_TRUE(x25519(out, arr<32>(c.scalar), arr<32>(c.u)));
        EXPECT_EQ(hex(out), c.out) << c.scalar;
    }
    // The private key of the third row must give the u-coordinate of the fourth, which ties
    // public_key() to the same key pair as the exchanges above.
    EXPECT_EQ(hex(public_key(arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(X25519, LowOrderPointGivesZeroAndIsRefused) {
    Key out;
    EXPECT_FALSE(x25519(out, generate_private_key(), Key{}));  // u = 0
    // Keys are little-endian, so setting byte 0 alone means u = 1. Both points have an order that
    // divides 8, and a clamped scalar is a multiple of 8, so the product is zero whichever private
    // key was generated.
    Key one{1};
    EXPECT_FALSE(x25519(out, generate_private_key(), one));
}

TEST(X25519, GeneratedKeysAgree) {
    Key a = generate_private_key(), b = generate_private_key();
    Key ab, ba;
    ASSERT_TRUE(x25519(ab, a, public_key(b)));
    ASSERT_TRUE(x25519(ba, b, public_key(a)));
    EXPECT_EQ(ab, ba);
    // Clamping: the low three bits are clear, which makes the scalar a multiple of 8. In the last
    // byte bit 7 is clear and bit 6 set, so that byte lies between 0x40 and 0x7f.
    EXPECT_EQ(a[0] & 7, 0);
    EXPECT_EQ(a[31] & 0xc0, 0x40);
}

// RFC 7693 appendix B, and BLAKE2s-256 of the empty input.
TEST(Blake2s, KnownAnswers) {
    EXPECT_EQ(hex(hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // The parts are hashed as one run of bytes, with no separator or length between them, so
    // callers may split a message wherever it suits them.
    EXPECT_EQ(hex(hash({text("a"), text("b"), text("c")})), hex(hash({text("abc")})));
    EXPECT_EQ(hex(hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

TEST(Blake2s, KeyedAndHmacAgreeWithTheirDefinitions) {
    // HMAC(K, m) = H((K ^ opad) || H((K ^ ipad) || m)) over a 64-byte block.
    Key key;
    for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i + 1);
    std::array<std::uint8_t, 64> ipad{}, opad{};
    for (int i = 0; i < 64; ++i) {
        // A 32-byte key is shorter than the 64-byte block and is padded with zeros, so bytes 32 to
        // 63 of the pads are plain 0x36 and 0x5c.
        const std::uint8_t k = i < 32 ? key[i] : 0;
        ipad[i] = k ^ 0x36;
        opad[i] = k ^ 0x5c;
    }
    const Hash inner = hash({ipad, text("hello")});
    EXPECT_EQ(hmac(key, {text("hel"), text("lo")}), hash({opad, inner}));

    // A 16-byte keyed digest is BLAKE2s-128 proper (digest length in the
    // parameter block), not a truncated BLAKE2s-256.
    const Mac m = mac(key, {text("hello")});
    EXPECT_EQ(m.size(), 16u);
    // 32 hex digits are 16 bytes, so two values of equal length are compared.
    EXPECT_NE(hex(m), hex(hash({text("hello")})).substr(0, 32));
}

TEST(Blake2s, Kdf) {
    // KDF per the paper: τ0 = HMAC(C, in), τ1 = HMAC(τ0, 1), τ2 = HMAC(τ0, τ1 || 2), τ3 = HMAC(τ0, τ2 || 3).
    Hash ck = hash({text("chaining key")});
    Hash t1, t2, t3, only1;
    kdf(&t1, &t2, &t3, ck, text("input"));
    // Null pointers ask for fewer outputs. The first output must not depend on how many follow it,
    // which the last check of this test compares.
    kdf(&only1, nullptr, nullptr, ck, text("input"));
    const Hash t0 = hmac(ck, {text("input")});
    const std::uint8_t one = 1, two = 2, three = 3;
    // The outer braces are the list of parts and the inner ones a single one-byte span, which is
    // why the counters need variables with an address.
    EXPECT_EQ(t1, hmac(t0, {{&one, 1}}));
    EXPECT_EQ(t2, hmac(t0, {t1, {&two, 1}}));
    EXPECT_EQ(t3, hmac(t0, {t2, {&three, 1}}));
    EXPECT_EQ(only1, t1);
}

// 114 bytes, so the last 64-byte block is partly filled. Both AEAD vectors below encrypt this same
// text.
constexpr const char* LADIES =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// RFC 8439 section 2.8.2.
TEST(ChaChaPoly, Rfc8439AeadVector) {
    const Key key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = arr<12>("070000004041424344454647");
    const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
    // Each call to text() makes its own view, but both views cover the same literal, so begin and
    // end belong to one range.
    std::vector<std::uint8_t> buf(text(LADIES).begin(), text(LADIES).end());
    std::array<std::uint8_t, 16> tag;
    ChaChaPoly cipher(key);
    // Sealing works in place: the buffer keeps its length and now holds ciphertext, while the tag
    // goes into a separate array.
    cipher.seal(nonce, buf, tag, ad);
    EXPECT_EQ(hex(buf),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
              "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
              "6586cec64b6116");
    EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");

    // The same handle opens it again (nonce set per message), in place.
    ASSERT_TRUE(cipher.open(nonce, buf, buf, tag, ad));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), LADIES);
    tag[0] ^= 1;
    EXPECT_FALSE(cipher.open(nonce, buf, buf, tag, ad));
}

TEST(ChaChaPoly, CounterNonceAndOneShotForms) {
    // The twelve bytes are four zeros followed by the counter in little-endian order, hence 08
    // first and 01 last.
    EXPECT_EQ(hex(ChaChaPoly::counter_nonce(0x0102030405060708)), "000000000807060504030201");
    const Key key = hash({text("k")});
    // The one-shot form needs 16 bytes more than the plaintext for the tag: 5 + 16 = 21.
    std::vector<std::uint8_t> sealed(5 + 16), opened(5);
    aead_encrypt(sealed, text("hello"), 7, text("ad"), key);
    ASSERT_TRUE(aead_decrypt(opened, sealed, 7, text("ad"), key));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "hello");
    EXPECT_FALSE(aead_decrypt(opened, sealed, 8, text("ad"), key));
    EXPECT_FALSE(aead_decrypt(opened, sealed, 7, text("AD"), key));
    // 15 bytes are one fewer than a tag alone, so there is no ciphertext length to work out: 15 -
    // 16 would wrap around in an unsigned type.
    EXPECT_FALSE(aead_decrypt(opened, Bytes(sealed).first(15), 7, text("ad"), key));
}

// libgcrypt's own ChaCha20-Poly1305 mode as the reference for what the
// handle builds from the stream and the MAC.
struct ReferenceAead {
    gcry_cipher_hd_t h = nullptr;
    // Constructors cannot use the ASSERT macros, which return from the function, so failures here
    // are recorded with EXPECT and the test carries on.
    explicit ReferenceAead(const Key& key) {
        EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0), 0u);
        EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
    }
    ~ReferenceAead() { gcry_cipher_close(h); }
    // The order of calls is fixed by the library: the nonce starts a new message, associated data
    // comes before the text, and the tag is read last. The key set in the constructor stays in
    // force between messages.
    std::array<std::uint8_t, 16> seal(const ChaChaPoly::Nonce& nonce, std::vector<std::uint8_t>& buf, Bytes ad) {
        std::array<std::uint8_t, 16> tag{};
        EXPECT_EQ(gcry_cipher_setiv(h, nonce.data(), nonce.size()), 0u);
        // An empty vector may have a null data pointer, so the calls for empty associated data and
        // empty text are left out altogether.
        if (!ad.empty()) {
            EXPECT_EQ(gcry_cipher_authenticate(h, ad.data(), ad.size()), 0u);
        }
        if (!buf.empty()) {
            // A null input with length 0 makes libgcrypt encrypt the output buffer in place.
            EXPECT_EQ(gcry_cipher_encrypt(h, buf.data(), buf.size(), nullptr, 0), 0u);
        }
        EXPECT_EQ(gcry_cipher_gettag(h, tag.data(), tag.size()), 0u);
        return tag;
    }
};

// Lengths around the block (64), the eight-block call and the one-call
// keystream (1,984 bytes), a packet of the usual MTU and messages spanning
// several calls, one handle reused for all, as the data path uses it.
TEST(ChaChaPoly, AgreesWithLibgcryptsAeadModeAtEveryBoundary) {
    const Key key = hash({text("boundary")});
    ChaChaPoly cipher(key);
    ReferenceAead reference(key);
    // Goes up by one for each of the 21 * 4 = 84 messages, so no nonce is used twice under the one
    // key.
    std::uint64_t counter = 0;
    // 448 is 7 * 64 and 1984 is 31 * 64. With the first keystream block, which supplies the
    // Poly1305 key, they fill 512 and 2048 bytes exactly. 4032 is 1984 + 2048, and the neighbours
    // fall one byte to either side.
    for (std::size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 447, 448, 449, 1424, 1983, 1984, 1985, 2047, 2048,
                            4032, 4033, 9000, 65535}) {
        for (std::size_t ad_len : {0, 5, 16, 33}) {
            SCOPED_TRACE("length " + std::to_string(len) + ", ad " + std::to_string(ad_len));
            std::vector<std::uint8_t> plain(len), ad(ad_len);
            // The length is part of the pattern, so a buffer left over from another length does
            // not match by chance at the same offsets. Values wrap at 256.
            for (std::size_t i = 0; i < len; ++i) plain[i] = std::uint8_t(i * 7 + len);
            for (std::size_t i = 0; i < ad_len; ++i) ad[i] = std::uint8_t(i + 100);
            const auto nonce = ChaChaPoly::counter_nonce(counter++);

            auto want = plain;
            const auto want_tag = reference.seal(nonce, want, ad);
            auto got = plain;
            std::array<std::uint8_t, 16> tag{};
            cipher.seal(nonce, got, tag, ad);
            ASSERT_EQ(got, want);
            ASSERT_EQ(hex(tag), hex(want_tag));

            // Opened into another buffer and in place.
            std::vector<std::uint8_t> opened(len);
            ASSERT_TRUE(cipher.open(nonce, got, opened, tag, ad));
            ASSERT_EQ(opened, plain);
            // This overwrites the ciphertext with plaintext, so it has to come after the open into
            // the other buffer.
            ASSERT_TRUE(cipher.open(nonce, got, got, tag, ad));
            ASSERT_EQ(got, plain);
        }
    }
}

// A wrong tag, ciphertext, AD or nonce is refused before anything is
// decrypted: the output keeps what it held.
TEST(ChaChaPoly, RefusesTamperingAndLeavesTheOutputAlone) {
    const Key key = hash({text("tamper")});
    ChaChaPoly cipher(key);
    std::vector<std::uint8_t> sealed(1424, 0x5a);
    const auto ad = unhex("0102");
    std::array<std::uint8_t, 16> tag{};
    cipher.seal(ChaChaPoly::counter_nonce(9), sealed, tag, ad);

    // Each row departs from the genuine message in one respect; the flips hit the ends of the
    // ciphertext and the last byte of the tag.
    struct Case {
        const char* what;
        std::size_t flip_ciphertext;  // SIZE_MAX: none
        std::size_t flip_tag;
        std::uint64_t counter;
        std::vector<std::uint8_t> ad;
    };
    const std::size_t none = SIZE_MAX;
    for (const Case& c : {Case{"ciphertext's first byte", 0, none, 9, ad}, Case{"ciphertext's last byte", 1423, none, 9, ad},
                          Case{"tag", none, 15, 9, ad}, Case{"counter", none, none, 10, ad},
                          Case{"ad", none, none, 9, unhex("0103")}, Case{"no ad", none, none, 9, {}}}) {
        SCOPED_TRACE(c.what);
        auto ct = sealed;
        auto t = tag;
        if (c.flip_ciphertext != none) ct[c.flip_ciphertext] ^= 0x01;
        if (c.flip_tag != none) t[c.flip_tag] ^= 0x80;
        // Filled with 0xee beforehand, so any byte written during a refused open shows up.
        std::vector<std::uint8_t> out(ct.size(), 0xee);
        EXPECT_FALSE(cipher.open(ChaChaPoly::counter_nonce(c.counter), ct, out, t, c.ad));
        EXPECT_EQ(out, std::vector<std::uint8_t>(ct.size(), 0xee));
        EXPECT_FALSE(cipher.open(ChaChaPoly::counter_nonce(c.counter), ct, ct, t, c.ad));
        // Byte 100 is not one of the flipped positions (0 and 1423), so after a refused open in
        // place it must still equal the sealed byte.
        EXPECT_EQ(ct[100], sealed[100]);
    }
    // And the handle still opens the genuine message afterwards.
    std::vector<std::uint8_t> out(sealed.size());
    EXPECT_TRUE(cipher.open(ChaChaPoly::counter_nonce(9), sealed, out, tag, ad));
    EXPECT_EQ(out, std::vector<std::uint8_t>(sealed.size(), 0x5a));
}

// draft-irtf-cfrg-xchacha section 2.2.1.
TEST(XChaCha, HChaCha20Vector) {
    const Key key = arr<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto nonce = arr<16>("000000090000004a0000000031415927");
    EXPECT_EQ(hex(hchacha20(key, nonce)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// draft-irtf-cfrg-xchacha appendix A.3.1.
TEST(XChaCha, XChaCha20Poly1305Vector) {
    const Key key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const XNonce nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
    // 114 bytes of ciphertext followed by the 16-byte tag, which is the last piece of the expected
    // text below.
    std::vector<std::uint8_t> sealed(text(LADIES).size() + 16);
    xaead_encrypt(sealed, text(LADIES), nonce, ad, key);
    EXPECT_EQ(hex(sealed),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c5"
              "4c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da976881"
              "2f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
    std::vector<std::uint8_t> opened(text(LADIES).size());
    ASSERT_TRUE(xaead_decrypt(opened, sealed, nonce, ad, key));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), LADIES);
    // Decryption wrote to another buffer, so the sealed message is still whole and this one bit is
    // the sole difference.
    sealed[3] ^= 0x80;
    EXPECT_FALSE(xaead_decrypt(opened, sealed, nonce, ad, key));
}

}  // namespace
}  // namespace qirv::wireguard
