/*
 * Seals the store's text for disk and opens it again, and draws the random bytes for keys and
 * nonces. seal writes nonce, ciphertext and tag into one buffer, and unseal cuts them apart by the
 * same fixed sizes, so the two must change together. Each call opens its own cipher object.
 */
#include "store/store_crypto.h"

#include "crypto/cipher.h"
#include "crypto/gcrypt_init.h"

#include <gcrypt.h>

namespace qirv::store {
namespace {

Error encrypt_error(gcry_error_t e) { return err(std::string("encrypt: ") + gcry_strerror(e)); }

}  // namespace

MasterKey::~MasterKey() { wipe(bytes_.data(), bytes_.size()); }

void secure_random(std::span<std::uint8_t> out, RandomStrength strength) {
    crypto::ensure_gcrypt();
    gcry_randomize(out.data(), out.size(), strength == RandomStrength::key ? GCRY_VERY_STRONG_RANDOM
                                                                          : GCRY_STRONG_RANDOM);
}

MasterKey new_master_key() {
    std::array<std::uint8_t, MASTER_KEY_SIZE> bytes;
    secure_random(bytes, RandomStrength::key);
    MasterKey key(bytes);
    // The MasterKey holds its own copy and wipes it on destruction; this plain array would
    // otherwise stay on the stack.
    wipe(bytes.data(), bytes.size());
    return key;
}

Result<std::string> seal(const MasterKey& key, std::string_view plaintext) {
    // 100 bytes of text give 12 + 100 + 16 = 128; empty text gives 28, the least unseal accepts.
    std::string out(NONCE_SIZE + plaintext.size() + TAG_SIZE, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    std::span<std::uint8_t> nonce(bytes, NONCE_SIZE);
    // Must be filled before the cipher is opened with it. GCM loses its protection if a nonce
    // repeats under one key.
    secure_random(nonce, RandomStrength::nonce);

    crypto::Aes256Cipher cipher;
    if (auto e = cipher.open(GCRY_CIPHER_MODE_GCM, key.bytes(), nonce)) return encrypt_error(e);
    // Tell GCM this is the last (and only) block of data.
    if (auto e = gcry_cipher_final(cipher.get())) return encrypt_error(e);
    if (auto e = gcry_cipher_encrypt(cipher.get(), bytes + NONCE_SIZE, plaintext.size(), plaintext.data(),
                                     plaintext.size()))
        return encrypt_error(e);
    if (auto e = gcry_cipher_gettag(cipher.get(), bytes + NONCE_SIZE + plaintext.size(), TAG_SIZE))
        return encrypt_error(e);
    return out;
}

std::optional<std::string> unseal(const MasterKey& key, std::string_view sealed) {
    // Keeps the unsigned subtraction below from wrapping.
    if (sealed.size() < NONCE_SIZE + TAG_SIZE) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sealed.data());
    const std::size_t n = sealed.size() - NONCE_SIZE - TAG_SIZE;

    crypto::Aes256Cipher cipher;
    if (cipher.open(GCRY_CIPHER_MODE_GCM, key.bytes(), {bytes, NONCE_SIZE})) return std::nullopt;
    std::string plain(n, '\0');
    if (gcry_cipher_final(cipher.get())) return std::nullopt;
    // These bytes stay unverified until the tag check below passes.
    if (gcry_cipher_decrypt(cipher.get(), plain.data(), n, bytes + NONCE_SIZE, n)) return std::nullopt;
    if (gcry_cipher_checktag(cipher.get(), bytes + NONCE_SIZE + n, TAG_SIZE)) {
        wipe(plain);
        return std::nullopt;
    }
    return plain;
}

}  // namespace qirv::store
