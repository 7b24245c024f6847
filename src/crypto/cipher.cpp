/*
 * Opens an AES-256 handle in three libgcrypt steps, stopping at the first error; the destructor
 * closes the handle even when setting the key or IV failed.
 */
#include "crypto/cipher.h"

#include "crypto/gcrypt_init.h"

namespace qirv::crypto {

Aes256Cipher::~Aes256Cipher() {
    if (h_) gcry_cipher_close(h_);
}

gcry_error_t Aes256Cipher::open(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
    ensure_gcrypt();
    if (auto e = gcry_cipher_open(&h_, GCRY_CIPHER_AES256, mode, 0)) return e;
    if (auto e = gcry_cipher_setkey(h_, key.data(), key.size())) return e;
    return gcry_cipher_setiv(h_, iv.data(), iv.size());
}

}  // namespace qirv::crypto
