/*
 * Carries a handshake by folding each message field and DH result into a running hash and chaining
 * key, from which the AEAD keys and at last the two transport keys come. An initiator calls
 * create_initiation, consume_response and begin_session; a responder calls consume_initiation,
 * create_response and begin_session. The last two steps of either path check state_ first, while
 * both initiation steps may start from any state. Both sides must mix the same bytes in the same
 * order, so a change to a create function needs the same change in its consume counterpart.
 */
#include "wireguard/noise.h"

#include "crypto/wipe.h"

#include <cstring>

namespace qirv::wireguard {
namespace {

using crypto::wipe;

// The terminating null is left out of the view, so it is not hashed.
Bytes text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

template <class T>
void zero(T& secret) {
    wipe(secret.data(), secret.size());
}

// Ci = HASH(CONSTRUCTION), Hi = HASH(Ci || IDENTIFIER): the same for every
// handshake, so computed once.
struct Initial {
    Hash chaining_key;
    Hash hash;
};
const Initial& initial() {
    // A function-local static is initialized on first use, once even when several threads arrive
    // together.
    static const Initial value = [] {
        Initial i;
        i.chaining_key = hash({text(NOISE_CONSTRUCTION)});
        i.hash = hash({i.chaining_key, text(WG_IDENTIFIER)});
        return i;
    }();
    return value;
}

// Both sides start from H = HASH(Hi || S_pub_responder).
void handshake_init(Hash& chaining_key, Hash& h, const Key& responder_static) {
    chaining_key = initial().chaining_key;
    h = hash({initial().hash, responder_static});
}

// hash() returns a new value, so h can be both its input and the target of the assignment.
void mix_hash(Hash& h, Bytes data) { h = hash({h, data}); }

// (C, k) = KDF2(C, DH(private, public)); `key` may be null when the step
// needs no key.
[[nodiscard]] bool mix_dh(Hash& chaining_key, Key* key, const Key& private_key, const Key& public_key) {
    Key dh;
    if (!x25519(dh, private_key, public_key)) return false;
    // chaining_key is both input and output here, as in the other kdf calls of the handshake, so
    // kdf must finish reading it before it writes t1.
    kdf(&chaining_key, key, nullptr, chaining_key, dh);
    zero(dh);
    return true;
}

void mix_precomputed_dh(Hash& chaining_key, Key& key, const Key& precomputed) {
    kdf(&chaining_key, &key, nullptr, chaining_key, precomputed);
}

// (C, τ, k) = KDF3(C, Q); H = HASH(H || τ).
void mix_psk(Hash& chaining_key, Hash& h, Key& key, const Key& psk) {
    Hash temp;
    kdf(&chaining_key, &temp, &key, chaining_key, psk);
    mix_hash(h, temp);
    zero(temp);
}

// msg.ephemeral = E_pub; H = HASH(H || E_pub); C = KDF1(C, E_pub).
void message_ephemeral(std::array<std::uint8_t, NOISE_PUBLIC_KEY_LEN>& dst, const Key& ephemeral, Hash& chaining_key,
                       Hash& h) {
    dst = ephemeral;
    mix_hash(h, ephemeral);
    kdf(&chaining_key, nullptr, nullptr, chaining_key, ephemeral);
}

// dst = AEAD(k, 0, plain, H); H = HASH(H || dst).
void message_encrypt(std::span<std::uint8_t> dst, Bytes plain, const Key& key, Hash& h) {
    // The counter can stay 0 because a fresh key is derived before each encryption; using one key
    // for two fields would repeat a nonce.
    aead_encrypt(dst, plain, 0, h, key);
    mix_hash(h, dst);
}

// Mixes in the ciphertext, as message_encrypt does, so both hashes stay equal. On a wrong tag h is
// left as it was.
[[nodiscard]] bool message_decrypt(std::span<std::uint8_t> dst, Bytes ciphertext, const Key& key, Hash& h) {
    if (!aead_decrypt(dst, ciphertext, 0, h, key)) return false;
    mix_hash(h, ciphertext);
    return true;
}

// TAI64 labels count from 2^62; TAI ran 10 s ahead of UTC in 1970.
constexpr std::uint64_t TAI64_EPOCH = (std::uint64_t{1} << 62) + 10;
// Must stay a power of two, since tai64n() uses it as a bit mask; one step is about 16.8 ms.
constexpr std::uint32_t TIMESTAMP_GRANULARITY_NS = 1u << 24;

}  // namespace

// For 1.5 s after the 1970 epoch the label is 2^62 + 11 and the nanoseconds, 500,000,000
// (0x1DCD6500), are cut to 0x1D000000. Two calls within one step give equal stamps, and
// consume_initiation refuses the second as not newer.
Tai64n tai64n(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    // floor rounds down for times before 1970 too, so the remainder is never negative.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto nanos = std::uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    nanos &= ~(TIMESTAMP_GRANULARITY_NS - 1);
    const std::uint64_t label = TAI64_EPOCH + std::uint64_t(secs.count());
    Tai64n out;
    // Most significant byte first, so that memcmp on two stamps orders them by time.
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(label >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(nanos >> (24 - 8 * i));
    return out;
}

SessionKeys::~SessionKeys() {
    zero(sending);
    zero(receiving);
}

Handshake::Handshake(const Key& static_private, const Key& remote_static, const std::optional<Key>& preshared_key)
    : static_private_(static_private), static_public_(public_key(static_private)), remote_static_(remote_static) {
    if (preshared_key) preshared_key_ = *preshared_key;
    // DH(S_priv_i, S_pub_r) never changes: the "ss" step uses this.
    static_static_valid_ = x25519(precomputed_static_static_, static_private_, remote_static_);
}

Handshake::~Handshake() {
    clear();
    zero(static_private_);
    zero(preshared_key_);
    zero(precomputed_static_static_);
}

// local_index_ keeps its value. The Zeroed state makes create_response, consume_response and
// begin_session refuse until a new initiation is made or consumed.
void Handshake::clear() {
    zero(ephemeral_private_);
    zero(remote_ephemeral_);
    zero(hash_);
    zero(chaining_key_);
    remote_index_ = 0;
    state_ = State::Zeroed;
}

bool Handshake::create_initiation(MessageHandshakeInitiation& dst, std::uint32_t sender_index,
                                  const Tai64n& timestamp) {
    if (!static_static_valid_) return false;
    // Drops whatever handshake was under way, including an initiation consumed but not yet
    // answered.
    clear();
    Key key;
    Hash ck, h;
    handshake_init(ck, h, remote_static_);

    // e
    ephemeral_private_ = generate_private_key();
    message_ephemeral(dst.unencrypted_ephemeral, public_key(ephemeral_private_), ck, h);
    // es
    if (!mix_dh(ck, &key, ephemeral_private_, remote_static_)) return false;
    // s
    message_encrypt(dst.encrypted_static, static_public_, key, h);
    // ss
    mix_precomputed_dh(ck, key, precomputed_static_static_);
    // {t}
    message_encrypt(dst.encrypted_timestamp, timestamp, key, h);

    // The type and sender index are not part of the hash, and dst.macs is not filled in here.
    dst.header.type = le32(MESSAGE_HANDSHAKE_INITIATION);
    dst.sender_index = le32(sender_index);
    hash_ = h;
    chaining_key_ = ck;
    local_index_ = sender_index;
    state_ = State::CreatedInitiation;
    zero(key);
    zero(ck);
    return true;
}

// Works on local copies and stores them only after the last check, so a refused message leaves the
// current handshake and the newest timestamp untouched.
Refusal Handshake::consume_initiation(const MessageHandshakeInitiation& src) {
    if (!static_static_valid_) return Error::WrongKey;
    // Locals are declared before the first goto because C++ forbids jumping forward past an
    // initialization into its scope.
    Refusal refusal;
    Key key, e, s;
    Hash ck, h;
    Tai64n t;
    handshake_init(ck, h, static_public_);

    // e
    std::copy(src.unencrypted_ephemeral.begin(), src.unencrypted_ephemeral.end(), e.begin());
    mix_hash(h, e);
    kdf(&ck, nullptr, nullptr, ck, e);
    // es
    if (!mix_dh(ck, &key, static_private_, e)) {
        refusal = Error::InvalidPacket;
        goto out;
    }
    // s
    if (!message_decrypt(s, src.encrypted_static, key, h)) {
        refusal = Error::InvalidAeadTag;
        goto out;
    }
    // Decrypting the static key only shows that the sender knows our public key; the timestamp's
    // tag, under a key that includes the ss result, shows it holds the matching private key.
    if (s != remote_static_) {
        refusal = Error::WrongKey;
        goto out;
    }
    // ss
    mix_precomputed_dh(ck, key, precomputed_static_static_);
    // {t}
    if (!message_decrypt(t, src.encrypted_timestamp, key, h)) {
        refusal = Error::InvalidAeadTag;
        goto out;
    }
    // An initiation whose timestamp is not newer than the last accepted one
    // is a replay (section 5.1).
    if (std::memcmp(t.data(), latest_timestamp_.data(), t.size()) <= 0) {
        refusal = Error::WrongTai64nTimestamp;
        goto out;
    }

    // Stored only after the tag has verified, so a forged message cannot push the timestamp
    // forward and block later initiations.
    latest_timestamp_ = t;
    remote_ephemeral_ = e;
    hash_ = h;
    chaining_key_ = ck;
    remote_index_ = load_le32(src.sender_index.data());
    // An initiation of our own that was still waiting ends here: with the new state, a late
    // response to it gets UnexpectedPacket.
    zero(ephemeral_private_);
    state_ = State::ConsumedInitiation;

out:
    zero(key);
    zero(ck);
    return refusal;
}

// Unlike the consume functions, this updates hash_ and chaining_key_ in place, so a failure midway
// has to clear the whole handshake. Success changes the state, so one consumed initiation gets one
// response.
bool Handshake::create_response(MessageHandshakeResponse& dst, std::uint32_t sender_index) {
    if (state_ != State::ConsumedInitiation) return false;
    bool ok = false;
    Key key;

    // e
    ephemeral_private_ = generate_private_key();
    message_ephemeral(dst.unencrypted_ephemeral, public_key(ephemeral_private_), chaining_key_, hash_);
    // ee
    if (!mix_dh(chaining_key_, nullptr, ephemeral_private_, remote_ephemeral_)) goto out;
    // se
    if (!mix_dh(chaining_key_, nullptr, ephemeral_private_, remote_static_)) goto out;
    // psk
    mix_psk(chaining_key_, hash_, key, preshared_key_);
    // {}
    message_encrypt(dst.encrypted_nothing, {}, key, hash_);

    dst.header.type = le32(MESSAGE_HANDSHAKE_RESPONSE);
    dst.sender_index = le32(sender_index);
    dst.receiver_index = le32(remote_index_);
    local_index_ = sender_index;
    state_ = State::CreatedResponse;
    ok = true;

out:
    zero(key);
    if (!ok) clear();
    return ok;
}

// A refusal leaves the state at CreatedInitiation, so the genuine response can still be accepted
// after a bad one.
Refusal Handshake::consume_response(const MessageHandshakeResponse& src) {
    if (state_ != State::CreatedInitiation) return Error::UnexpectedPacket;
    // Compared before any DH, so a response for another index costs little.
    if (load_le32(src.receiver_index.data()) != local_index_) return Error::WrongIndex;
    Refusal refusal;
    Key key, e;
    Hash ck = chaining_key_, h = hash_;
    // The field carries no plaintext, just a 16-byte tag that proves both sides reached the same
    // key and hash.
    std::array<std::uint8_t, 0> nothing;

    // e
    std::copy(src.unencrypted_ephemeral.begin(), src.unencrypted_ephemeral.end(), e.begin());
    mix_hash(h, e);
    kdf(&ck, nullptr, nullptr, ck, e);
    // ee
    if (!mix_dh(ck, nullptr, ephemeral_private_, e)) {
        refusal = Error::InvalidPacket;
        goto out;
    }
    // se
    if (!mix_dh(ck, nullptr, static_private_, e)) {
        // Our static private key with the peer's ephemeral gives the same secret as the
        // responder's ephemeral private key with our static public key.
        refusal = Error::InvalidPacket;
        goto out;
    }
    // psk
    mix_psk(ck, h, key, preshared_key_);
    // {}
    if (!message_decrypt(nothing, src.encrypted_nothing, key, h)) {
        refusal = Error::InvalidAeadTag;
        goto out;
    }

    remote_ephemeral_ = e;
    hash_ = h;
    chaining_key_ = ck;
    remote_index_ = load_le32(src.sender_index.data());
    state_ = State::ConsumedResponse;

out:
    zero(key);
    zero(ck);
    return refusal;
}

bool Handshake::begin_session(SessionKeys& keys) {
    if (state_ != State::CreatedResponse && state_ != State::ConsumedResponse) return false;
    // (T_send_i = T_recv_r, T_recv_i = T_send_r) = KDF2(C, ε)
    keys.i_am_the_initiator = state_ == State::ConsumedResponse;
    Hash first, second;
    kdf(&first, &second, nullptr, chaining_key_, {});
    // The roles swap the halves: the initiator sends with first, and the responder receives with
    // it.
    keys.sending = keys.i_am_the_initiator ? first : second;
    keys.receiving = keys.i_am_the_initiator ? second : first;
    keys.local_index = local_index_;
    keys.remote_index = remote_index_;
    zero(first);
    zero(second);
    // Has to follow the copies above, since it zeroes remote_index_ and the chaining key. It also
    // makes a second call return false, so one handshake yields one set of keys.
    clear();
    return true;
}

}  // namespace qirv::wireguard
