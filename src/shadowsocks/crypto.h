#pragma once
// The AEAD construction of Shadowsocks: the three methods, the master key
// from a password, per-session subkeys and the counter-nonce cipher. All
// cryptography goes through libgcrypt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qirv::shadowsocks {

enum class Method { aes_128_gcm, aes_256_gcm, chacha20_ietf_poly1305 };

// "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305" (exact, lower case).
std::optional<Method> parse_method(std::string_view name);
std::string_view method_name(Method m);
// Key and salt length in bytes (16 or 32).
std::size_t key_size(Method m);

inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t MAX_SALT_SIZE = 32;

using Bytes = std::span<const std::uint8_t>;

// Key bytes that are wiped when they go.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes b) : v_(b.begin(), b.end()) {}
    SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
    SecretBytes& operator=(SecretBytes&& o) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    Bytes bytes() const { return v_; }
    void wipe();

private:
    std::vector<std::uint8_t> v_;
};

// OpenSSL's EVP_BytesToKey with MD5, no salt, one round, cut to `size`:
// D1 = MD5(pw), Di = MD5(Di-1 || pw).
std::vector<std::uint8_t> master_key(std::string_view password, std::size_t size);

// HKDF-SHA1 (RFC 5869) with the salt as HKDF salt and "ss-subkey" as info;
// `out` takes the key length.
void session_subkey(Bytes master, Bytes salt, std::span<std::uint8_t> out);

void random_bytes(std::span<std::uint8_t> out);

// One direction of one session: a keyed cipher whose 12-byte nonce is a
// little-endian counter from 0, advanced after every seal or open. No
// associated data.
class Aead {
public:
    Aead() = default;
    Aead(Method m, Bytes subkey);
    Aead(Aead&& o) noexcept;
    Aead& operator=(Aead&& o) noexcept;
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;
    ~Aead();

    bool keyed() const { return h_ != nullptr; }
    // Replaces the key and starts the counter again (one handle for many
    // datagrams).
    void rekey(Bytes subkey);

    // Encrypts in place and writes the tag.
    void seal(std::span<std::uint8_t> in_out, std::span<std::uint8_t, TAG_SIZE> tag);
    // Decrypts in place; false when the tag does not match (the bytes are
    // then garbage and must not be used). The counter advances either way.
    [[nodiscard]] bool open(std::span<std::uint8_t> in_out, std::span<const std::uint8_t, TAG_SIZE> tag);

    std::uint64_t counter() const { return counter_; }

private:
    void set_nonce();

    void* h_ = nullptr;  // gcry_cipher_hd_t
    std::uint64_t counter_ = 0;
};

}  // namespace qirv::shadowsocks
