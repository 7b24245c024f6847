#include "store/store_crypto.h"

#include "crypto/gcrypt_init.h"

#include <gcrypt.h>

namespace qirv::store {
namespace {

// Owns an open cipher handle; closing it also wipes the key schedule.
class Cipher {
public:
    Cipher() = default;
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    ~Cipher() {
        if (h_) gcry_cipher_close(h_);
    }

    gcry_error_t open(const MasterKey& key, std::span<const std::uint8_t> nonce) {
        crypto::ensure_gcrypt();
        if (auto e = gcry_cipher_open(&h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) return e;
        if (auto e = gcry_cipher_setkey(h_, key.bytes().data(), key.bytes().size())) return e;
        return gcry_cipher_setiv(h_, nonce.data(), nonce.size());
    }
    gcry_cipher_hd_t get() const { return h_; }

private:
    gcry_cipher_hd_t h_ = nullptr;
};

Error encrypt_error(gcry_error_t e) { return err(std::string("encrypt: ") + gcry_strerror(e)); }

}  // namespace

void wipe(void* data, std::size_t size) {
    // Volatile stores are not removed as dead by the optimiser.
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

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
    wipe(bytes.data(), bytes.size());
    return key;
}

Result<std::string> seal(const MasterKey& key, std::string_view plaintext) {
    std::string out(NONCE_SIZE + plaintext.size() + TAG_SIZE, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    std::span<std::uint8_t> nonce(bytes, NONCE_SIZE);
    secure_random(nonce, RandomStrength::nonce);

    Cipher cipher;
    if (auto e = cipher.open(key, nonce)) return encrypt_error(e);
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
    if (sealed.size() < NONCE_SIZE + TAG_SIZE) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sealed.data());
    const std::size_t n = sealed.size() - NONCE_SIZE - TAG_SIZE;

    Cipher cipher;
    if (cipher.open(key, {bytes, NONCE_SIZE})) return std::nullopt;
    std::string plain(n, '\0');
    if (gcry_cipher_final(cipher.get())) return std::nullopt;
    if (gcry_cipher_decrypt(cipher.get(), plain.data(), n, bytes + NONCE_SIZE, n)) return std::nullopt;
    if (gcry_cipher_checktag(cipher.get(), bytes + NONCE_SIZE + n, TAG_SIZE)) {
        wipe(plain);
        return std::nullopt;
    }
    return plain;
}

}  // namespace qirv::store
