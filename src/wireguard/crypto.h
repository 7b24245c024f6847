#pragma once
// The primitives of Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as the WireGuard
// paper (section 5.4) names them, all over libgcrypt: DH (X25519, RFC 7748),
// HASH and MAC (BLAKE2s, RFC 7693), HMAC and KDF (RFC 2104 / RFC 5869 over
// BLAKE2s), AEAD (ChaCha20-Poly1305, RFC 8439) and XAEAD (XChaCha20-Poly1305,
// draft-irtf-cfrg-xchacha).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace qirv::wireguard {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t AUTHTAG_LEN = 16;
inline constexpr std::size_t MAC_LEN = 16;
inline constexpr std::size_t XNONCE_LEN = 24;

using Key = std::array<std::uint8_t, KEY_LEN>;
using Hash = std::array<std::uint8_t, HASH_LEN>;
using Mac = std::array<std::uint8_t, MAC_LEN>;
using XNonce = std::array<std::uint8_t, XNONCE_LEN>;
using Bytes = std::span<const std::uint8_t>;

// Random bytes for keys and nonces.
void random_bytes(std::span<std::uint8_t> out);

// DH-GENERATE: a random private key, clamped as RFC 7748 section 5 says.
Key generate_private_key();
// The public key of `private_key` (DH with the base point 9).
Key public_key(const Key& private_key);
// DH(private, public) into `out`; false when the result is all zero (a
// low-order public key), which the handshake must refuse.
[[nodiscard]] bool x25519(Key& out, const Key& private_key, const Key& public_key);

// HASH(parts...): BLAKE2s-256 over the concatenation.
Hash hash(std::initializer_list<Bytes> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte digest.
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC(key, input) over BLAKE2s-256.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// KDFn(key, input) of the paper (HKDF, RFC 5869, over HMAC-BLAKE2s): writes
// the first n of t1, t2, t3 that are not null.
void kdf(Hash* t1, Hash* t2, Hash* t3, const Hash& chaining_key, Bytes input);

// A ChaCha20-Poly1305 handle keyed once; each message sets only its nonce,
// so the data path opens no handle per packet. Closing wipes the key
// schedule and the keystream.
//
// Built from libgcrypt's ChaCha20 stream and Poly1305 MAC rather than its
// AEAD mode: that mode makes the one-time key and a packet's last blocks
// one block per call, which cost a 1,400-byte packet about a fifth more
// than the whole keystream asked for at once, eight blocks at a time.
class ChaChaPoly {
public:
    using Nonce = std::array<std::uint8_t, 12>;

    explicit ChaChaPoly(const Key& key);
    ChaChaPoly(const ChaChaPoly&) = delete;
    // A new key for the same handle: no allocation.
    void rekey(const Key& key);
    ChaChaPoly& operator=(const ChaChaPoly&) = delete;
    ~ChaChaPoly();

    // AEAD(key, counter, plain, ad): the nonce is 32 zero bits and the
    // counter in little-endian order.
    static Nonce counter_nonce(std::uint64_t counter);

    // Encrypts `in_out` in place and writes the tag.
    void seal(const Nonce& nonce, std::span<std::uint8_t> in_out, std::span<std::uint8_t, AUTHTAG_LEN> tag,
              Bytes ad = {});
    // Decrypts `ciphertext` into `plain` (same size; may be the same bytes)
    // and checks the tag; false when it does not match.
    [[nodiscard]] bool open(const Nonce& nonce, Bytes ciphertext, std::span<std::uint8_t> plain,
                            std::span<const std::uint8_t, AUTHTAG_LEN> tag, Bytes ad = {});

private:
    // Keystream asked for per call: block 0 (the Poly1305 key) and 31 of
    // data, enough for a packet of the usual MTU in one call.
    static constexpr std::size_t KEYSTREAM_BLOCKS = 32;
    static constexpr std::size_t BLOCK_LEN = 64;

    // Fills the keystream for `blocks` blocks from the stream's position.
    void keystream(std::size_t blocks);
    // The Poly1305 tag of RFC 8439 section 2.8: keyed from the keystream's
    // first block, over `ad` and its padding, then the ciphertext, its
    // padding and both lengths; the MAC then holds it.
    void start_mac(Bytes ad);
    void finish_mac(std::size_t ad_size, Bytes ciphertext);
    // XORs the keystream after block 0 (`blocks` of it made) into `in` ->
    // `out`, asking for more when the message is longer than one call holds.
    void apply(Bytes in, std::span<std::uint8_t> out, std::size_t blocks);
    // The blocks the first call asks for: block 0 and the message's, in
    // whole eights, at most KEYSTREAM_BLOCKS.
    static std::size_t first_blocks(std::size_t length);

    void* stream_ = nullptr;  // gcry_cipher_hd_t, kept out of this header
    void* mac_ = nullptr;     // gcry_mac_hd_t
    alignas(64) std::array<std::uint8_t, KEYSTREAM_BLOCKS * BLOCK_LEN> keystream_{};
};

// One-shot AEAD as the handshake uses it: `dst` holds plain.size() + 16.
void aead_encrypt(std::span<std::uint8_t> dst, Bytes plain, std::uint64_t counter, Bytes ad, const Key& key);
// `dst` holds ciphertext.size() - 16; false on a wrong tag.
[[nodiscard]] bool aead_decrypt(std::span<std::uint8_t> dst, Bytes ciphertext, std::uint64_t counter, Bytes ad,
                                const Key& key);

// HChaCha20 (draft-irtf-cfrg-xchacha section 2.2): the ChaCha20 block
// function without its final addition, yielding words 0-3 and 12-15.
Key hchacha20(const Key& key, std::span<const std::uint8_t, 16> nonce);

// XAEAD(key, nonce, plain, ad): ChaCha20-Poly1305 under HChaCha20(key,
// nonce[0..16)) with the nonce 0^32 || nonce[16..24).
void xaead_encrypt(std::span<std::uint8_t> dst, Bytes plain, const XNonce& nonce, Bytes ad, const Key& key);
[[nodiscard]] bool xaead_decrypt(std::span<std::uint8_t> dst, Bytes ciphertext, const XNonce& nonce, Bytes ad,
                                 const Key& key);

// Compares in time independent of where the bytes differ.
bool equal_secret(Bytes a, Bytes b);
bool is_zero(Bytes a);

}  // namespace qirv::wireguard
