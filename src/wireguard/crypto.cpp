/*
 * Builds the protocol's cryptographic operations on libgcrypt: X25519, BLAKE2s hashes and MACs,
 * key derivation and ChaCha20-Poly1305, with HChaCha20 computed here for the extended-nonce
 * variant. Sealing and opening set the nonce, fill a keystream buffer, key the MAC from its first
 * block and XOR the data with the rest. That buffer and both handles belong to the ChaChaPoly
 * object, so calls on one object must not overlap. Failures caught by check end the process, while
 * a bad tag, a short ciphertext or an all-zero shared secret comes back as false.
 */
#include "wireguard/crypto.h"

#include "crypto/gcrypt_init.h"
#include "crypto/wipe.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qirv::wireguard {
namespace {

using crypto::wipe;

// A libgcrypt failure on valid, fixed-size input means the library lacks an
// algorithm we were built for: nothing sensible can go on.
void check(gcry_error_t e, const char* what) {
    if (e == 0) return;
    std::fprintf(stderr, "wireguard: %s: %s\n", what, gcry_strerror(e));
    std::abort();
}

gcry_cipher_hd_t handle(void* h) { return static_cast<gcry_cipher_hd_t>(h); }
gcry_mac_hd_t mac_handle(void* h) { return static_cast<gcry_mac_hd_t>(h); }

// RFC 7748 section 5: the scalar's low three bits and top bit cleared, the
// second-highest bit set.
void clamp(Key& k) {
    // 248 is 11111000 in binary and 127 is 01111111. A last byte of 0xFF ends as 0x7F, one of 0x00
    // as 0x40. Clamping twice changes nothing more, so x25519 can clamp a key that
    // generate_private_key already did.
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

// Owns one libgcrypt digest handle for a single computation: construct, write, read. Copying is
// barred because two owners would close the same handle.
class Digest {
public:
    Digest(int algo, unsigned flags, Bytes key) {
        crypto::ensure_gcrypt();
        check(gcry_md_open(&h_, algo, flags), "gcry_md_open");
        // An empty key stands for an unkeyed digest, as hash() wants.
        if (!key.empty()) check(gcry_md_setkey(h_, key.data(), key.size()), "gcry_md_setkey");
    }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest() { gcry_md_close(h_); }  // libgcrypt wipes the context on close

    // The parts are fed in order with nothing between them, so {a, b} gives the same digest as
    // their concatenation.
    void write(std::initializer_list<Bytes> parts) {
        for (auto p : parts) gcry_md_write(h_, p.data(), p.size());
    }
    // gcry_md_read finishes the digest and returns memory inside the context, so the bytes must be
    // copied before the handle closes. `out` must not be longer than the digest of `algo`.
    void read(std::span<std::uint8_t> out, int algo) { std::memcpy(out.data(), gcry_md_read(h_, algo), out.size()); }

private:
    gcry_md_hd_t h_ = nullptr;
};

// Little-endian whatever the host's byte order: the bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513.
std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// n must lie between 1 and 31, since a shift by 32 is undefined.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
// a, b, c and d are indexes into the state, not values. Each step uses the result of the one
// before, so their order is fixed.
void quarter_round(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    crypto::ensure_gcrypt();
    gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

Key generate_private_key() {
    Key k;
    random_bytes(k);
    clamp(k);
    return k;
}

Key public_key(const Key& private_key) {
    // The first byte is 9 and the rest are zero, which is the curve's base point u = 9 in
    // little-endian form.
    static constexpr Key base_point{9};
    Key out;
    if (!x25519(out, private_key, base_point)) out.fill(0);  // unreachable for the base point
    return out;
}

bool x25519(Key& out, const Key& private_key, const Key& public_key) {
    crypto::ensure_gcrypt();
    Key scalar = private_key;
    clamp(scalar);
    check(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), public_key.data()),
          "gcry_ecc_mul_point");
    wipe(scalar.data(), scalar.size());
    // An all-zero result means the peer's point had small order, so the secret would not depend on
    // our key. `out` is already written by then, so callers must go by the return value.
    return !is_zero(out);
}

Hash hash(std::initializer_list<Bytes> parts) {
    Digest d(GCRY_MD_BLAKE2S_256, 0, {});
    d.write(parts);
    Hash out;
    d.read(out, GCRY_MD_BLAKE2S_256);
    return out;
}

Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
    // BLAKE2s-128 keyed: the digest length is part of BLAKE2's parameter
    // block, so this is not a truncated BLAKE2s-256.
    Digest d(GCRY_MD_BLAKE2S_128, 0, key);
    d.write(parts);
    Mac out;
    d.read(out, GCRY_MD_BLAKE2S_128);
    return out;
}

// The HMAC construction over BLAKE2s-256, not the keyed mode of BLAKE2s that mac() uses; the two
// give different results for the same key.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
    Digest d(GCRY_MD_BLAKE2S_256, GCRY_MD_FLAG_HMAC, key);
    d.write(parts);
    Hash out;
    d.read(out, GCRY_MD_BLAKE2S_256);
    return out;
}

void kdf(Hash* t1, Hash* t2, Hash* t3, const Hash& chaining_key, Bytes input) {
    // RFC 5869: extract τ0, then expand τi = HMAC(τ0, τ(i-1) || i).
    Hash secret = hmac(chaining_key, {input});
    // Named variables because the Bytes views below need an address to point at.
    const std::uint8_t one = 1, two = 2, three = 3;
    Hash out = hmac(secret, {{&one, 1}});
    // The chaining key and the input were last read for the extract step, so t1 may point at the
    // chaining key itself and replace it.
    if (t1) *t1 = out;
    if (t2) {
        out = hmac(secret, {out, {&two, 1}});
        *t2 = out;
    }
    // t3 needs t2 as well: `out` holds τ2 only if the block above ran, and otherwise this would
    // derive from τ1.
    if (t3) {
        out = hmac(secret, {out, {&three, 1}});
        *t3 = out;
    }
    wipe(secret.data(), secret.size());
    wipe(out.data(), out.size());
}

// Both handles are opened once and last as long as the object; a change of key goes through
// rekey() without reopening them.
ChaChaPoly::ChaChaPoly(const Key& key) {
    crypto::ensure_gcrypt();
    gcry_cipher_hd_t h = nullptr;
    check(gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0), "gcry_cipher_open");
    stream_ = h;
    gcry_mac_hd_t m = nullptr;
    check(gcry_mac_open(&m, GCRY_MAC_POLY1305, 0, nullptr), "gcry_mac_open");
    mac_ = m;
    rekey(key);
}

ChaChaPoly::~ChaChaPoly() {
    gcry_cipher_close(handle(stream_));
    gcry_mac_close(mac_handle(mac_));
    wipe(keystream_.data(), keystream_.size());
}

// Only the stream cipher is keyed here. The Poly1305 key differs per message and is set in
// start_mac(), and the nonce must be set before the next keystream, as seal() and open() do.
void ChaChaPoly::rekey(const Key& key) {
    check(gcry_cipher_setkey(handle(stream_), key.data(), key.size()), "gcry_cipher_setkey");
}

// Four zero bytes, then the counter in little-endian order: 258 gives n[4] = 2 and n[5] = 1. A
// counter must not be used twice for sealing under one key, as the keystream would repeat.
ChaChaPoly::Nonce ChaChaPoly::counter_nonce(std::uint64_t counter) {
    Nonce n{};
    for (int i = 0; i < 8; ++i) n[4 + i] = std::uint8_t(counter >> (8 * i));
    return n;
}

namespace {

// What the keystream is made from: ChaCha20 "encrypts" zeros.
alignas(64) const std::uint8_t zero_blocks[32 * 64] = {};

// Works in place, as each word is read before it is written. memcpy keeps the eight-byte steps
// valid for unaligned buffers. With n = 20, two steps cover 16 bytes and the last loop the other
// four.
void xor_into(const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&b, key + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] = in[i] ^ key[i];
}

}  // namespace

// Counts one block for the MAC key plus the data's blocks rounded up. With 64-byte blocks, 100
// bytes need 1 + 2 = 3, rounded to 8, and 1500 bytes need 1 + 24 = 25, rounded to 32.
std::size_t ChaChaPoly::first_blocks(std::size_t length) {
    // libgcrypt runs eight blocks side by side; a call for fewer, or for a
    // remainder, costs as much as eight. So ask in whole eights.
    const std::size_t needed = 1 + (length + BLOCK_LEN - 1) / BLOCK_LEN;
    // The buffer's size is the cap; apply() fetches what a longer message still needs.
    return std::min(KEYSTREAM_BLOCKS, (needed + 7) / 8 * 8);
}

// Overwrites the buffer from its start and moves the cipher's block counter on, so the next call
// continues the stream until a new nonce is set.
void ChaChaPoly::keystream(std::size_t blocks) {
    static_assert(sizeof zero_blocks == KEYSTREAM_BLOCKS * BLOCK_LEN);
    check(gcry_cipher_encrypt(handle(stream_), keystream_.data(), blocks * BLOCK_LEN, zero_blocks,
                              blocks * BLOCK_LEN),
          "gcry_cipher_encrypt");
}

void ChaChaPoly::start_mac(Bytes ad) {
    auto m = mac_handle(mac_);
    // Setting the key starts a new MAC; only the first 32 bytes are the key.
    check(gcry_mac_setkey(m, keystream_.data(), 32), "gcry_mac_setkey");
    if (ad.empty()) return;
    static const std::uint8_t zeros[16] = {};
    check(gcry_mac_write(m, ad.data(), ad.size()), "gcry_mac_write");
    // Zeros fill the associated data up to a multiple of 16: 20 bytes get 12 more. Empty data
    // returned above and adds no padding.
    if (ad.size() % 16) check(gcry_mac_write(m, zeros, 16 - ad.size() % 16), "gcry_mac_write");
}

void ChaChaPoly::finish_mac(std::size_t ad_size, Bytes ciphertext) {
    auto m = mac_handle(mac_);
    if (!ciphertext.empty()) check(gcry_mac_write(m, ciphertext.data(), ciphertext.size()), "gcry_mac_write");
    // The ciphertext's padding and both lengths, little-endian, in one write.
    std::uint8_t tail[16 + 16] = {};
    // The outer remainder turns 16 into 0 when the size is already a multiple: 20 bytes give 12,
    // 32 give 0. At most 15 + 16 = 31 bytes of `tail` are used.
    const std::size_t pad = (16 - ciphertext.size() % 16) % 16;
    for (int i = 0; i < 8; ++i) {
        tail[pad + i] = std::uint8_t(std::uint64_t(ad_size) >> (8 * i));
        tail[pad + 8 + i] = std::uint8_t(std::uint64_t(ciphertext.size()) >> (8 * i));
    }
    check(gcry_mac_write(m, tail, pad + 16), "gcry_mac_write");
}

void ChaChaPoly::apply(Bytes in, std::span<std::uint8_t> out, std::size_t blocks) {
    // The first block went to the MAC key, so data starts at the second and blocks - 1 remain. A
    // full buffer of 32 blocks covers 31 * 64 = 1984 bytes.
    std::size_t done = std::min(in.size(), (blocks - 1) * BLOCK_LEN);
    xor_into(in.data(), keystream_.data() + BLOCK_LEN, out.data(), done);
    // Longer than one call holds: the stream goes on from where it stopped,
    // as each call asked for whole blocks.
    while (done < in.size()) {
        const std::size_t n = std::min(in.size() - done, KEYSTREAM_BLOCKS * BLOCK_LEN);
        // Refills carry data from the buffer's first byte, as the MAC key block occurs just once
        // per nonce. Only the last refill can leave part of a block unused, and nothing follows
        // it.
        keystream((n + BLOCK_LEN - 1) / BLOCK_LEN);
        xor_into(in.data() + done, keystream_.data(), out.data() + done, n);
        done += n;
    }
}

void ChaChaPoly::seal(const Nonce& nonce, std::span<std::uint8_t> in_out, std::span<std::uint8_t, AUTHTAG_LEN> tag,
                      Bytes ad) {
    check(gcry_cipher_setiv(handle(stream_), nonce.data(), nonce.size()), "gcry_cipher_setiv");
    const std::size_t blocks = first_blocks(in_out.size());
    keystream(blocks);
    start_mac(ad);  // before apply() may ask for more keystream over the key
    // Encrypts in place before finish_mac(), because the tag covers the ciphertext and not the
    // plain text.
    apply(in_out, in_out, blocks);
    finish_mac(ad.size(), in_out);
    // libgcrypt takes the buffer's size through this pointer and writes back the length of the
    // tag.
    std::size_t n = AUTHTAG_LEN;
    check(gcry_mac_read(mac_handle(mac_), tag.data(), &n), "gcry_mac_read");
}

bool ChaChaPoly::open(const Nonce& nonce, Bytes ciphertext, std::span<std::uint8_t> plain,
                      std::span<const std::uint8_t, AUTHTAG_LEN> tag, Bytes ad) {
    check(gcry_cipher_setiv(handle(stream_), nonce.data(), nonce.size()), "gcry_cipher_setiv");
    const std::size_t blocks = first_blocks(ciphertext.size());
    keystream(blocks);
    start_mac(ad);
    finish_mac(ad.size(), ciphertext);
    // The tag is checked before anything is decrypted, in constant time.
    if (gcry_mac_verify(mac_handle(mac_), tag.data(), tag.size()) != 0) return false;
    // Reached only with a matching tag, so `plain` stays untouched on failure. The MAC has
    // finished reading by now, so `plain` may be the ciphertext's own memory.
    apply(ciphertext, plain, blocks);
    return true;
}

// `dst` must hold the plain text plus AUTHTAG_LEN bytes, the tag coming last. The text is moved
// there first and sealed in place, and memmove lets the two buffers overlap.
void aead_encrypt(std::span<std::uint8_t> dst, Bytes plain, std::uint64_t counter, Bytes ad, const Key& key) {
    if (!plain.empty()) std::memmove(dst.data(), plain.data(), plain.size());
    ChaChaPoly(key).seal(ChaChaPoly::counter_nonce(counter), dst.first(plain.size()),
                         dst.subspan(plain.size()).first<AUTHTAG_LEN>(), ad);
}

bool aead_decrypt(std::span<std::uint8_t> dst, Bytes ciphertext, std::uint64_t counter, Bytes ad, const Key& key) {
    // Too short to hold a tag; without this the subtraction below would wrap to a huge length.
    if (ciphertext.size() < AUTHTAG_LEN) return false;
    const std::size_t n = ciphertext.size() - AUTHTAG_LEN;
    return ChaChaPoly(key).open(ChaChaPoly::counter_nonce(counter), ciphertext.first(n), dst.first(n),
                                ciphertext.subspan(n).first<AUTHTAG_LEN>(), ad);
}

// Derives a key from a key and 16 nonce bytes. The state is four constant words, eight of key and
// four of nonce.
Key hchacha20(const Key& key, std::span<const std::uint8_t, 16> nonce) {
    std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
    for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
    for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce.data() + 4 * i);
    // Each pass does four column rounds and then four diagonal ones, so ten passes make ChaCha's
    // twenty rounds.
    for (int i = 0; i < 10; ++i) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    Key out;
    // The first and last four words become the output as they are; unlike in a ChaCha20 block, the
    // starting state is not added back.
    for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, x[i]);
    for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, x[12 + i]);
    // The rounds can be run backwards, so the whole state would reveal the key.
    wipe(x, sizeof x);
    return out;
}

namespace {

// The subkey and the 96-bit nonce XChaCha20 runs ChaCha20-Poly1305 with.
Key xchacha_subkey(const XNonce& nonce, const Key& key, ChaChaPoly::Nonce& inner) {
    // The 24-byte nonce is split: bytes 0 to 15 go into the subkey, bytes 16 to 23 follow four
    // zero bytes in the inner nonce.
    inner.fill(0);
    std::memcpy(inner.data() + 4, nonce.data() + 16, 8);
    return hchacha20(key, std::span<const std::uint8_t, 16>(nonce.data(), 16));
}

}  // namespace

// Same layout as aead_encrypt: `dst` takes the ciphertext and then the tag, and may overlap
// `plain`.
void xaead_encrypt(std::span<std::uint8_t> dst, Bytes plain, const XNonce& nonce, Bytes ad, const Key& key) {
    ChaChaPoly::Nonce inner;
    Key subkey = xchacha_subkey(nonce, key, inner);
    if (!plain.empty()) std::memmove(dst.data(), plain.data(), plain.size());
    ChaChaPoly(subkey).seal(inner, dst.first(plain.size()), dst.subspan(plain.size()).first<AUTHTAG_LEN>(), ad);
    wipe(subkey.data(), subkey.size());
}

bool xaead_decrypt(std::span<std::uint8_t> dst, Bytes ciphertext, const XNonce& nonce, Bytes ad, const Key& key) {
    if (ciphertext.size() < AUTHTAG_LEN) return false;
    ChaChaPoly::Nonce inner;
    Key subkey = xchacha_subkey(nonce, key, inner);
    const std::size_t n = ciphertext.size() - AUTHTAG_LEN;
    // The result is kept rather than returned at once, so that the subkey is wiped whether or not
    // the tag matched.
    bool ok = ChaChaPoly(subkey).open(inner, ciphertext.first(n), dst.first(n),
                                      ciphertext.subspan(n).first<AUTHTAG_LEN>(), ad);
    wipe(subkey.data(), subkey.size());
    return ok;
}

// Gathers the differences of the whole input without stopping early, so the time taken does not
// show where the first one lies. Only a length mismatch returns at once.
bool equal_secret(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

// Reads every byte for the same reason, as x25519 passes it a shared secret. Empty input counts as
// zero.
bool is_zero(Bytes a) {
    std::uint8_t acc = 0;
    for (auto b : a) acc |= b;
    return acc == 0;
}

}  // namespace qirv::wireguard
