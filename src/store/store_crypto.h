#pragma once
// The sealed form of the store file: nonce (12) || AES-256-GCM ciphertext ||
// tag (16), no associated data.

#include "core/result.h"
#include "crypto/wipe.h"
#include "store/store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qirv::store {

enum class RandomStrength { nonce, key };

// Fills `out` from libgcrypt's CSPRNG.
void secure_random(std::span<std::uint8_t> out, RandomStrength strength);

MasterKey new_master_key();

// Encrypts under a fresh random nonce; "encrypt: " and the cipher's text on failure.
Result<std::string> seal(const MasterKey& key, std::string_view plaintext);

// The plaintext, or none when `sealed` is too short or fails authentication.
std::optional<std::string> unseal(const MasterKey& key, std::string_view sealed);

using crypto::wipe;
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }

}  // namespace qirv::store
