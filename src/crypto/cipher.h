#pragma once
// Module crypto: the one door to libgcrypt for everyone but the tunnel
// protocols: its start-up, the AES of the store (GCM) and of the downloaded
// profiles (CBC), and the wiping of secrets. Only core, text and libgcrypt; no
// I/O, runtime or platform.
//
// What both AES users (profile decryption, the local store) need of libgcrypt.

#include "crypto/wipe.h"

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qirv::crypto {

// An open AES-256 cipher handle; closing it also wipes the key schedule.
class Aes256Cipher {
public:
    Aes256Cipher() = default;
    Aes256Cipher(const Aes256Cipher&) = delete;
    Aes256Cipher& operator=(const Aes256Cipher&) = delete;
    ~Aes256Cipher();

    // `mode` is a GCRY_CIPHER_MODE_*; `iv` is the IV or nonce.
    gcry_error_t open(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
    gcry_cipher_hd_t get() const { return h_; }

private:
    gcry_cipher_hd_t h_ = nullptr;
};

}  // namespace qirv::crypto
