/*
 * Checks the Base64 decoder and encoder in both alphabets, with and without padding. The decoding
 * tables go through one helper that turns a result or a failure into a single string, so a row can
 * expect either, down to the exact message. The encoder is then checked by decoding its output
 * again, which relies on the decoder, and by a few fixed texts that don't.
 */
#include "text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qirv::text {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Decoded text, or the failure text prefixed with "!".
std::string decode(std::string_view in, A a = A::standard, P p = P::required) {
    auto r = base64_decode(in, a, p);
    return r ? as_string(*r) : "!" + r.error().message;
}

// In a failure text the symbol is the byte's decimal value and the offset counts from 0: "\n" is
// 10, "=" is 61.
struct Case {
    std::string_view in;
    std::string want;
};

TEST(Base64, StandardPaddedDecode) {
    // A final symbol may carry bits that belong to no byte, and these must be zero. "Zg==" holds
    // 12 bits for one byte; "h" is 33, binary 100001, so its low four bits are not zero and "Zh=="
    // is refused. "Zm9=" fails on the low two bits of "9". "Zm9vYmF/" fills its last quad, has no
    // spare bits and passes.
    const Case cases[] = {
        // RFC 4648 section 10 vectors
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/8=", "\xfb\xff"},
        // missing or short padding
        {"Zg", "!Invalid padding"},
        {"Zg=", "!Invalid padding"},
        {"Zm8", "!Invalid padding"},
        {"Zm9vYg=", "!Invalid padding"},
        // one symbol too many or too few
        {"Z", "!Invalid input length: 1"},
        {"Zm9vY", "!Invalid input length: 5"},
        // a foreign byte at the end of a 4n+1 length is named before earlier faults
        {"Zm9v\n", "!Invalid symbol 10, offset 4."},
        {"Z!9v\n", "!Invalid symbol 10, offset 4."},
        {"Z!9vY", "!Invalid symbol 33, offset 1."},
        {"Zm9vYg\n", "!Invalid symbol 10, offset 6."},
        {"Zm9v YmFy", "!Invalid symbol 32, offset 4."},
        {"-_8=", "!Invalid symbol 45, offset 0."},
        {"Zm\xc3\xa9", "!Invalid symbol 195, offset 2."},
        // "=" anywhere but the last two places of the last quad
        {"Zg==Zg==", "!Invalid symbol 61, offset 2."},
        {"Zg===", "!Invalid symbol 61, offset 2."},
        {"Zg=a", "!Invalid symbol 61, offset 2."},
        {"Z===", "!Invalid symbol 61, offset 1."},
        {"====", "!Invalid symbol 61, offset 0."},
        {"=", "!Invalid symbol 61, offset 0."},
        {"Zm9vZ===", "!Invalid symbol 61, offset 5."},
        // stray bits in the last symbol
        {"Zh==", "!Invalid last symbol 104, offset 1."},
        {"Zm9=", "!Invalid last symbol 57, offset 2."},
        {"Zm9vYmF/", "foob\x61\x7f"},
        {"Zm9vYh==", "!Invalid last symbol 104, offset 5."},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.want) << "input: " << c.in;
}

TEST(Base64, UrlSafeAndUnpadded) {
    // Without padding, an "=" where padding could stand is a padding error, while one with symbols
    // after it, as in "Zg==Zg", is an invalid symbol.
    const struct {
        std::string_view in;
        A a;
        P p;
        std::string want;
    } cases[] = {
        {"-_8=", A::url_safe, P::required, "\xfb\xff"},
        {"+/8=", A::url_safe, P::required, "!Invalid symbol 43, offset 0."},
        {"-_8", A::url_safe, P::none, "\xfb\xff"},
        {"Zg", A::standard, P::none, "f"},
        {"Zm9vYg", A::url_safe, P::none, "foob"},
        {"", A::url_safe, P::none, ""},
        {"Zg==", A::url_safe, P::none, "!Invalid padding"},
        {"Zm8=", A::url_safe, P::none, "!Invalid padding"},
        {"Zg=", A::url_safe, P::none, "!Invalid padding"},
        {"Z", A::url_safe, P::none, "!Invalid input length: 1"},
        {"Zh", A::url_safe, P::none, "!Invalid last symbol 104, offset 1."},
        {"Zg==Zg", A::url_safe, P::none, "!Invalid symbol 61, offset 2."},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.in, c.a, c.p), c.want) << "input: " << c.in;
}

TEST(Base64, EncodeRoundTripsEveryLengthAndByte) {
    std::string bytes;
    // 151 is odd, so 256 steps in a row give every byte value once; 300 bytes therefore cover them
    // all.
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 151 + 7) & 0xff);
    for (A a : {A::standard, A::url_safe}) {
        for (P p : {P::required, P::none}) {
            for (std::size_t n = 0; n <= 64; ++n) {
                const std::string in = bytes.substr(0, n);
                const std::string enc = base64_encode(in, a, p);
                // Padded text rounds up to whole quads, unpadded text to whole symbols: 4 bytes
                // give 8 or 6.
                EXPECT_EQ(enc.size(), p == P::required ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3);
                EXPECT_EQ(decode(enc, a, p), in) << enc;
            }
            EXPECT_EQ(decode(base64_encode(bytes, a, p), a, p), bytes);
        }
    }
}

TEST(Base64, EncodeAlphabets) {
    // These bits split into the values 62, 63, 62, 63, the two symbols in which the alphabets
    // differ.
    const std::uint8_t b[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(std::span(b), A::standard), "+/+/");
    EXPECT_EQ(base64_encode(std::span(b), A::url_safe), "-_-_");
    EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
    EXPECT_EQ(base64_encode(std::string_view("fo"), A::standard, P::none), "Zm8");
    EXPECT_EQ(base64_encode(std::string_view("")), "");
}

}  // namespace
}  // namespace qirv::text
