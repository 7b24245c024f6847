#include "crypto/aes.h"

#include "crypto/cipher.h"
#include "crypto/settings.h"
#include "text/base64.h"
#include "text/utf8.h"

#include <gcrypt.h>

#include <array>
#include <cstdint>
#include <optional>

namespace qirv::crypto {
namespace {

constexpr std::size_t KEY_SIZE = 32;  // AES-256
constexpr std::size_t BLOCK_SIZE = 16;
constexpr std::size_t IV_SIZE = BLOCK_SIZE;

// The 32-byte key, wiped when it goes out of scope. The initialisation
// vector is its first 16 bytes.
class ProfileKey {
public:
    // The key text (user name, separator, password, as UTF-8 bytes) repeated
    // and cut to 32 bytes; a longer text is simply cut.
    ProfileKey(std::string_view user_name, std::string_view password) {
        const std::size_t text_len = user_name.size() + 1 + password.size();
        for (std::size_t i = 0; i < KEY_SIZE; ++i) {
            std::size_t k = i % text_len;
            if (k < user_name.size()) {
                key_[i] = static_cast<std::uint8_t>(user_name[k]);
            } else if (k == user_name.size()) {
                key_[i] = static_cast<std::uint8_t>(PROFILE_KEY_SEPARATOR);
            } else {
                key_[i] = static_cast<std::uint8_t>(password[k - user_name.size() - 1]);
            }
        }
    }
    ProfileKey(const ProfileKey&) = delete;
    ProfileKey& operator=(const ProfileKey&) = delete;
    ~ProfileKey() { wipe(key_.data(), key_.size()); }

    const std::uint8_t* key() const { return key_.data(); }
    const std::uint8_t* iv() const { return key_.data(); }

private:
    std::array<std::uint8_t, KEY_SIZE> key_{};
};

Error unpad_error() { return err("aes decrypt: UnpadError"); }

// PKCS#7: the last byte v is 1..16 and the v - 1 bytes before it equal v.
// Reads the whole last block whatever v is, so the time taken does not
// depend on where the padding goes wrong.
std::optional<std::size_t> pkcs7_padding_length(const std::uint8_t* last_block) {
    const std::uint8_t v = last_block[BLOCK_SIZE - 1];
    unsigned bad = (v == 0) | (v > BLOCK_SIZE);
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        const unsigned in_padding = (BLOCK_SIZE - i) <= v;
        bad |= in_padding & (last_block[i] != v);
    }
    if (bad) return std::nullopt;
    return v;
}

}  // namespace

std::string strip_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (auto c = text::next_code_point(text, pos)) {
            if (!qirv::text::is_unicode_white_space(*c)) out.append(text.substr(start, pos - start));
        } else {
            out += text[pos++];
        }
    }
    return out;
}

Result<std::string> decrypt_payload(std::string_view user_name, std::string_view password, std::string_view payload) {
    const ProfileKey key(user_name, password);

    auto decoded = text::base64_decode(strip_whitespace(payload));
    if (!decoded) return decoded.error().prefixed("base64: ");
    std::string data(decoded->begin(), decoded->end());

    if (data.empty() || data.size() % BLOCK_SIZE != 0) return unpad_error();

    auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
    Aes256Cipher cipher;
    if (auto e = cipher.open(GCRY_CIPHER_MODE_CBC, {key.key(), KEY_SIZE}, {key.iv(), IV_SIZE}))
        return err(std::string("aes decrypt: ") + gcry_strerror(e));
    if (auto e = gcry_cipher_decrypt(cipher.get(), bytes, data.size(), nullptr, 0)) {
        wipe(data.data(), data.size());
        return err(std::string("aes decrypt: ") + gcry_strerror(e));
    }

    const auto pad = pkcs7_padding_length(bytes + data.size() - BLOCK_SIZE);
    if (!pad) {
        wipe(data.data(), data.size());
        return unpad_error();
    }
    // Shrinking leaves the padding bytes in the buffer; they are public.
    data.resize(data.size() - *pad);

    if (auto fault = text::check_utf8(data)) {
        wipe(data.data(), data.size());
        return err("utf-8: " + fault->describe());
    }
    return data;
}

}  // namespace qirv::crypto
