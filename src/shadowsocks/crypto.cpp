/*
 * Supplies the key derivation, random bytes and authenticated encryption that the framing is built
 * on, using libgcrypt. A password becomes a master key, and the master key with a salt becomes a
 * subkey that keys an Aead. The Aead owns one cipher handle and a message counter that serves as
 * the nonce, so two peers agree only if they process the same messages in the same order.
 * Unexpected library errors abort the process, while a tag mismatch is an ordinary false result.
 */
#include "shadowsocks/crypto.h"

#include "crypto/gcrypt_init.h"
#include "crypto/wipe.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qirv::shadowsocks {
namespace {

// A libgcrypt failure here is a broken installation, never bad input.
void check(gcry_error_t e, const char* what) {
    if (!e) return;
    std::fprintf(stderr, "shadowsocks: %s: %s\n", what, gcry_strerror(e));
    std::abort();
}

gcry_cipher_hd_t handle(void* h) { return static_cast<gcry_cipher_hd_t>(h); }

// Goes into every subkey, so both ends must use exactly these bytes or no tag will match.
constexpr std::string_view SUBKEY_INFO = "ss-subkey";

}  // namespace

// The old secret is wiped before its buffer is replaced. Without the self-check, a self-move would
// erase the key.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
        wipe();
        v_ = std::move(o.v_);
        o.v_.clear();
    }
    return *this;
}

void SecretBytes::wipe() {
    // Must come before clear(), which only sets the size to zero and leaves the bytes in memory.
    crypto::wipe(v_.data(), v_.size());
    v_.clear();
}

// The match is exact and case-sensitive: "AES-256-GCM" yields nullopt.
std::optional<Method> parse_method(std::string_view name) {
    if (name == "aes-128-gcm") return Method::aes_128_gcm;
    if (name == "aes-256-gcm") return Method::aes_256_gcm;
    if (name == "chacha20-ietf-poly1305") return Method::chacha20_ietf_poly1305;
    return std::nullopt;
}

std::string_view method_name(Method m) {
    switch (m) {
    case Method::aes_128_gcm: return "aes-128-gcm";
    case Method::aes_256_gcm: return "aes-256-gcm";
    case Method::chacha20_ietf_poly1305: break;
    }
    return "chacha20-ietf-poly1305";
}

std::size_t key_size(Method m) { return m == Method::aes_128_gcm ? 16 : 32; }

// Chains MD5: each digest covers the previous digest and the password. A 16-byte key takes one
// round, a 32-byte key two.
std::vector<std::uint8_t> master_key(std::string_view password, std::size_t size) {
    crypto::ensure_gcrypt();
    std::vector<std::uint8_t> key;
    // A round can overshoot by at most 15 bytes, so the vector never reallocates and leaves no
    // stray copy of the key behind.
    key.reserve(size + 16);
    std::string block;  // D(i-1) || pw
    std::uint8_t digest[16];
    while (key.size() < size) {
        block.assign(reinterpret_cast<const char*>(key.data() + key.size() - (key.empty() ? 0 : 16)),
                     key.empty() ? 0 : 16);
        block.append(password);
        gcry_md_hash_buffer(GCRY_MD_MD5, digest, block.data(), block.size());
        key.insert(key.end(), digest, digest + 16);
    }
    crypto::wipe(block.data(), block.size());
    crypto::wipe(digest, sizeof digest);
    // Wipes the overshoot before resize() drops it; for sizes that are multiples of 16 there is
    // none.
    crypto::wipe(key.data() + size, key.size() - size);
    key.resize(size);
    return key;
}

// HKDF with SHA-1. A 32-byte subkey takes all 20 bytes of T(1) and 12 of T(2); a 16-byte one takes
// part of T(1).
void session_subkey(Bytes master, Bytes salt, std::span<std::uint8_t> out) {
    crypto::ensure_gcrypt();
    constexpr std::size_t H = 20;  // SHA-1
    std::uint8_t prk[H];
    std::uint8_t t[H];
    gcry_md_hd_t h = nullptr;
    check(gcry_md_open(&h, GCRY_MD_SHA1, GCRY_MD_FLAG_HMAC), "gcry_md_open");
    // Extract: PRK = HMAC(salt, master).
    check(gcry_md_setkey(h, salt.data(), salt.size()), "gcry_md_setkey");
    gcry_md_write(h, master.data(), master.size());
    std::memcpy(prk, gcry_md_read(h, GCRY_MD_SHA1), H);
    // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
    check(gcry_md_setkey(h, prk, H), "gcry_md_setkey");
    std::size_t done = 0;
    for (std::uint8_t i = 1; done < out.size(); ++i) {
        // Clears the data of the previous round but keeps the HMAC key.
        gcry_md_reset(h);
        if (i > 1) gcry_md_write(h, t, H);
        gcry_md_write(h, SUBKEY_INFO.data(), SUBKEY_INFO.size());
        gcry_md_write(h, &i, 1);
        std::memcpy(t, gcry_md_read(h, GCRY_MD_SHA1), H);
        const std::size_t n = std::min(H, out.size() - done);
        std::memcpy(out.data() + done, t, n);
        done += n;
    }
    gcry_md_close(h);  // libgcrypt wipes the context on close
    crypto::wipe(prk, sizeof prk);
    crypto::wipe(t, sizeof t);
}

void random_bytes(std::span<std::uint8_t> out) {
    crypto::ensure_gcrypt();
    gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

Aead::Aead(Method m, Bytes subkey) {
    crypto::ensure_gcrypt();
    gcry_cipher_hd_t h = nullptr;
    if (m == Method::chacha20_ietf_poly1305)
        check(gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0), "gcry_cipher_open");
    else
        check(gcry_cipher_open(&h, m == Method::aes_128_gcm ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256,
                               GCRY_CIPHER_MODE_GCM, 0),
              "gcry_cipher_open");
    h_ = h;
    // The handle has no key until this call, which also starts the counter at zero.
    rekey(subkey);
}

Aead::Aead(Aead&& o) noexcept : h_(o.h_), counter_(o.counter_) { o.h_ = nullptr; }

Aead& Aead::operator=(Aead&& o) noexcept {
    if (this != &o) {
        if (h_) gcry_cipher_close(handle(h_));
        h_ = o.h_;
        counter_ = o.counter_;
        // Leaves the source without a handle, so that it is closed only once.
        o.h_ = nullptr;
    }
    return *this;
}

Aead::~Aead() {
    if (h_) gcry_cipher_close(handle(h_));  // wipes the key schedule
}

// Restarting the counter repeats nonces, so a cipher that seals must get a subkey it has not used
// before.
void Aead::rekey(Bytes subkey) {
    check(gcry_cipher_setkey(handle(h_), subkey.data(), subkey.size()), "gcry_cipher_setkey");
    counter_ = 0;
}

void Aead::set_nonce() {
    std::uint8_t nonce[NONCE_SIZE] = {};
    // Little-endian counter in the first 8 bytes, the rest zero: 258 gives 02 01 00 and so on.
    for (int i = 0; i < 8; ++i) nonce[i] = std::uint8_t(counter_ >> (8 * i));
    // Advances for each message, even one whose tag then fails to match.
    ++counter_;
    check(gcry_cipher_setiv(handle(h_), nonce, sizeof nonce), "gcry_cipher_setiv");
}

void Aead::seal(std::span<std::uint8_t> in_out, std::span<std::uint8_t, TAG_SIZE> tag) {
    set_nonce();
    auto h = handle(h_);
    // Empty input skips encryption but still yields a tag.
    if (!in_out.empty()) check(gcry_cipher_encrypt(h, in_out.data(), in_out.size(), nullptr, 0), "gcry_cipher_encrypt");
    check(gcry_cipher_gettag(h, tag.data(), tag.size()), "gcry_cipher_gettag");
}

// Decrypts in place before the tag is checked, so on false the buffer holds unauthenticated bytes
// that the caller must discard.
bool Aead::open(std::span<std::uint8_t> in_out, std::span<const std::uint8_t, TAG_SIZE> tag) {
    set_nonce();
    auto h = handle(h_);
    if (!in_out.empty()) check(gcry_cipher_decrypt(h, in_out.data(), in_out.size(), nullptr, 0), "gcry_cipher_decrypt");
    return gcry_cipher_checktag(h, tag.data(), tag.size()) == 0;
}

}  // namespace qirv::shadowsocks
