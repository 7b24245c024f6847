/*
 * Checks how decrypt_payload turns a user name, a password and a Base64 text into a profile, and
 * which error text each failing stage gives. White space is removed first, then come Base64,
 * AES-256-CBC, the padding and last the UTF-8 check. The key is the name, the separator and the
 * password, repeated or cut to 32 bytes. Stored payloads fix the expected results for the ':'
 * separator, and tests that depend on it skip themselves in other builds; encrypt_payload makes a
 * payload for whatever separator is configured.
 */
#include "crypto/aes.h"

#include "crypto/gcrypt_init.h"
#include "crypto/settings.h"
#include "text/base64.h"
#include "test_paths.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

namespace qirv::crypto {
namespace {

// The fixtures were made with ":" between user name and password. A build
// configured with the service's separator still builds and runs the tests
// that do not depend on it.
constexpr char FIXTURE_SEPARATOR = ':';
// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of the checks. Inside a helper it would leave only the helper.
#define SKIP_UNLESS_FIXTURE_SEPARATOR()                                                     \
    if (PROFILE_KEY_SEPARATOR != FIXTURE_SEPARATOR)                                         \
    GTEST_SKIP() << "fixtures were made with ':', this build uses '" << PROFILE_KEY_SEPARATOR \
                 << "'"

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

// Opened in binary so that no byte changes on Windows. A file that can't be opened fails the test
// by name, and the caller goes on with an empty string.
std::string fixture(const std::string& name) {
    std::ifstream in(cat({qirv::test_data_dir(), "/", name}), std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Profile text, or the failure text prefixed with "!".
std::string decrypt(std::string_view user, std::string_view password, std::string_view payload) {
    auto r = decrypt_payload(user, password, payload);
    return r ? *r : cat({"!", r.error().message});
}

// The name has 14 bytes and the password 17, as its two accented letters take two bytes each. With
// the separator that is exactly 32, so the key text is neither repeated nor cut.
const std::string exact_user = "jo@example.com";
const std::string exact_password = "P\xc3\xa4ssw\xc3\xb6rd-123456";

TEST(DecryptPayload, KeyTextsShorterEqualAndLongerThanTheKey) {
    SKIP_UNLESS_FIXTURE_SEPARATOR();
    const std::string profile = fixture("profile.plain");
    ASSERT_FALSE(profile.empty());
    // 5 bytes repeated; 32 bytes as they are (UTF-8 password); 40 bytes cut to 32.
    EXPECT_EQ(decrypt("ab", "cd", fixture("short_key.b64")), profile);
    EXPECT_EQ(decrypt(exact_user, exact_password, fixture("exact_key.b64")), profile);
    EXPECT_EQ(decrypt("someone.long@example.org", "hunter2-secret!", fixture("long_key.b64")), profile);
    // Only the first 32 bytes of the key text count.
    EXPECT_EQ(decrypt("someone.long@example.org", "hunter2-anything", fixture("long_key.b64")), profile);
}

TEST(DecryptPayload, PlaintextIsReturnedUnchanged) {
    SKIP_UNLESS_FIXTURE_SEPARATOR();
    EXPECT_EQ(decrypt("ab", "cd", fixture("block32.b64")), fixture("block32.plain"));
    // White space is removed from the Base64 text only; the decrypted profile keeps its blanks and
    // line ends.
    EXPECT_EQ(decrypt("ab", "cd", fixture("blanks.b64")), " \t leading and trailing blanks are kept \n\n");
}

TEST(DecryptPayload, WrongCredentialsFail) {
    SKIP_UNLESS_FIXTURE_SEPARATOR();
    const std::string payload = fixture("short_key.b64");
    // Case and a trailing blank count. The last pair shows that the separator is added even before
    // an empty password: "ab:cd:" repeats with a period of six bytes and gives another key than
    // "ab:cd".
    for (auto [user, password] : {std::pair{"ab", "ce"}, {"AB", "cd"}, {"ab", "cd "}, {"ab:cd", ""}}) {
        EXPECT_EQ(decrypt(user, password, payload), "!aes decrypt: UnpadError") << user << "/" << password;
    }
    // "ab:cdab:cd" repeats to the same 32 bytes as "ab:cd": the same key.
    EXPECT_EQ(decrypt("ab", "cdab:cd", payload), fixture("profile.plain"));
}

// A name of 32 bytes or more is the whole key, whatever the separator.
TEST(DecryptPayload, NameThatFillsTheKeyLeavesNoRoomForTheSeparator) {
    // No skip is needed: both names have exactly 32 bytes, so the separator and the password fall
    // beyond the cut.
    const std::string profile = fixture("profile.plain");
    EXPECT_EQ(decrypt("ab:cdab:cdab:cdab:cdab:cdab:cdab", "ignored", fixture("short_key.b64")), profile);
    EXPECT_EQ(decrypt(cat({exact_user, ":", exact_password}), "", fixture("exact_key.b64")), profile);
}

// AES-256-CBC with PKCS#7 padding through libgcrypt, Base64 of the result.
std::string encrypt_payload(const std::string& key, std::string plain) {
    // The padding is 1 to 16 bytes, each holding that count, and a text of whole blocks gets 16
    // more. A text of 22 bytes gets ten bytes of value 10 and becomes 32.
    const std::size_t pad = 16 - plain.size() % 16;
    plain.append(pad, static_cast<char>(pad));
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CBC, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h, key.data(), 32), 0u);
    // The IV is the first half of the key, as decrypt_payload expects; with any other IV the first
    // block would come out wrong. The key must hold at least 32 bytes.
    EXPECT_EQ(gcry_cipher_setiv(h, key.data(), 16), 0u);
    // With no input buffer libgcrypt encrypts in place, so the length has to be a multiple of 16
    // already.
    EXPECT_EQ(gcry_cipher_encrypt(h, plain.data(), plain.size(), nullptr, 0), 0u);
    gcry_cipher_close(h);
    return text::base64_encode(plain);
}

// The separator this build was configured with goes between name and password.
TEST(DecryptPayload, ConfiguredSeparatorSitsBetweenNameAndPassword) {
    // "ab", the separator, "cd": 5 bytes, six whole copies and "ab".
    std::string five = cat({"ab", std::string(1, PROFILE_KEY_SEPARATOR), "cd"});
    const std::string key = cat({five, five, five, five, five, five, "ab"});
    ASSERT_EQ(key.size(), 32u);
    // The test calls libgcrypt itself through encrypt_payload, before any decrypt call, so the
    // library must be set up here.
    ensure_gcrypt();
    const std::string payload = encrypt_payload(key, "remote 192.0.2.1 1194\n");
    EXPECT_EQ(decrypt("ab", "cd", payload), "remote 192.0.2.1 1194\n");
    // The same letters split elsewhere put the separator in another place and so make another key.
    EXPECT_NE(decrypt("a", "bcd", payload), "remote 192.0.2.1 1194\n");
    EXPECT_NE(decrypt("abcd", "", payload), "remote 192.0.2.1 1194\n");
}

// An empty or blank payload is valid Base64 for zero bytes, so it fails at the padding and not
// earlier. The two UTF-8 cases get through decryption and padding and fail only at the last check.
TEST(DecryptPayload, CiphertextAndPaddingFaults) {
    SKIP_UNLESS_FIXTURE_SEPARATOR();
    const struct {
        std::string payload;
        std::string want;
    } cases[] = {
        {fixture("pad_zero.b64"), "!aes decrypt: UnpadError"},
        {fixture("pad_17.b64"), "!aes decrypt: UnpadError"},
        {fixture("pad_mixed.b64"), "!aes decrypt: UnpadError"},
        {fixture("short15.b64"), "!aes decrypt: UnpadError"},
        {"", "!aes decrypt: UnpadError"},
        {" \r\n", "!aes decrypt: UnpadError"},
        {fixture("not_utf8.b64"), "!utf-8: invalid utf-8 sequence of 1 bytes from index 3"},
        {fixture("cut_utf8.b64"), "!utf-8: incomplete utf-8 byte sequence from index 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(decrypt("ab", "cd", c.payload), c.want) << c.payload;
}

// These fail before the key is used, so any separator will do. The good text has 344 characters:
// 342 symbols and "==". A length of 345 leaves a lone symbol after whole groups of four, which
// can't hold a byte. In the last group, 'B' sets a bit that belongs to no byte and is refused.
TEST(DecryptPayload, Base64Faults) {
    std::string one_line = fixture("exact_key.b64");
    ASSERT_EQ(one_line.substr(one_line.size() - 2), "==");
    const struct {
        std::string payload;
        std::string want;
    } cases[] = {
        {one_line.substr(0, one_line.size() - 1), "!base64: Invalid padding"},
        {one_line.substr(0, one_line.size() - 2), "!base64: Invalid padding"},
        {cat({"*", one_line.substr(1)}), "!base64: Invalid symbol 42, offset 0."},
        {cat({one_line.substr(0, 10), "-", one_line.substr(11)}), "!base64: Invalid symbol 45, offset 10."},
        {cat({one_line.substr(0, 342), "AAA"}), "!base64: Invalid input length: 345"},
        {cat({one_line.substr(0, 341), "B=="}), "!base64: Invalid last symbol 66, offset 341."},
        // Only White_Space goes; a zero-width space is an invalid symbol.
        {cat({one_line.substr(0, 4), "\xe2\x80\x8b", one_line.substr(4)}), "!base64: Invalid symbol 226, offset 4."},
    };
    for (const auto& c : cases) EXPECT_EQ(decrypt(exact_user, exact_password, c.payload), c.want) << c.payload;
}

TEST(DecryptPayload, WhitespaceAnywhereIsIgnored) {
    SKIP_UNLESS_FIXTURE_SEPARATOR();
    const std::string one_line = fixture("exact_key.b64");
    const std::string profile = fixture("profile.plain");
    // Cuts the text into pieces of `width` characters and puts `eol` after each one, the last
    // included.
    const auto wrapped = [&](std::size_t width, std::string_view eol) {
        std::string out;
        for (std::size_t i = 0; i < one_line.size(); i += width) out.append(one_line.substr(i, width)).append(eol);
        return out;
    };
    const std::string variants[] = {
        wrapped(64, "\n"),
        wrapped(76, "\r\n"),
        cat({one_line, "\n"}),
        cat({"\t", one_line.substr(0, 100), "\t", one_line.substr(100)}),
        cat({one_line.substr(0, 7), "\xc2\xa0", one_line.substr(7)}),  // no-break space
        cat({"\xe3\x80\x80", one_line.substr(0, 50), "\xe2\x80\xa8", one_line.substr(50)}),  // U+3000, U+2028
        cat({one_line.substr(0, 342), " = \v=\f"}),
    };
    for (const auto& v : variants) {
        EXPECT_EQ(decrypt(exact_user, exact_password, v), profile) << v;
    }
}

// The kept characters are mostly the direct neighbours of white ones, such as 0x08 and 0x0e around
// 0x09 to 0x0d, so a range one too wide fails.
TEST(StripWhitespace, RemovesExactlyTheWhiteSpaceProperty) {
    const char32_t white[] = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2005,
                              0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    const char32_t kept[] = {0x08, 0x0e, 0x1c, 0x1f, 0x21, 0x84, 0x86, 0x9f, 0xa1, 0x180e,
                             0x1fff, 0x200b, 0x2027, 0x202a, 0x2060, 0x3001, 0xfeff, 0x1f600};
    // Encodes one code point in one to four bytes by its size: U+3000 becomes e3 80 80. It does
    // not check for surrogates, and the lists above contain none.
    const auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xc0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xe0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            s += static_cast<char>(0xf0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        }
        return s;
    };
    for (char32_t c : white) EXPECT_EQ(strip_whitespace(cat({"a", utf8(c), "b"})), "ab") << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : kept) {
        const std::string s = cat({"a", utf8(c), "b"});
        EXPECT_EQ(strip_whitespace(s), s) << std::hex << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(strip_whitespace(""), "");
    EXPECT_EQ(strip_whitespace(" \n\t "), "");
    // Bytes that are not UTF-8 stay; a whole character after them still goes.
    EXPECT_EQ(strip_whitespace("x\xff \xc2 y\xe2\x80"), "x\xff\xc2y\xe2\x80");
}

}  // namespace
}  // namespace qirv::crypto
