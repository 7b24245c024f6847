/*
 * Computes and checks the two MACs at the end of a handshake message, and makes and opens cookie
 * replies. CookieMaker::add_macs writes mac1 and remembers it; the receiver's
 * CookieChecker::validate grades the message, and create_reply encrypts a cookie tied to that
 * mac1. consume_reply opens the reply with the remembered mac1, and later add_macs calls use the
 * cookie for mac2. Both sides derive the same two keys from the receiver's static public key.
 */
#include "wireguard/cookie.h"

#include "crypto/wipe.h"

#include <cstring>

namespace qirv::wireguard {
namespace {

using crypto::wipe;

// The view leaves out the terminating zero, so that byte is not hashed. It does not own the text,
// which must outlive it.
Bytes label(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

constexpr std::size_t MACS_LEN = sizeof(MessageMacs);

// Covers what precedes both macs. The message must be at least MACS_LEN long, as the unsigned
// subtraction would wrap otherwise.
Mac compute_mac1(const Hash& key, std::span<const std::uint8_t> message) {
    return mac(key, {message.first(message.size() - MACS_LEN)});
}
// Leaves out only mac2 itself, so mac1 is covered and must be in place before this is computed.
Mac compute_mac2(const Mac& cookie, std::span<const std::uint8_t> message) {
    return mac(cookie, {message.first(message.size() - COOKIE_LEN)});
}

// No birthdate counts as too old, and so does an age of exactly the limit.
bool older_than(const std::optional<Nanos>& birthdate, Nanos age, Nanos now) {
    return !birthdate || now - *birthdate >= age;
}

}  // namespace

CookieChecker::CookieChecker(const Key& our_static_public)
    : mac1_key_(hash({label(COOKIE_KEY_LABEL_MAC1), our_static_public})),
      cookie_encryption_key_(hash({label(COOKIE_KEY_LABEL_COOKIE), our_static_public})) {}

CookieChecker::~CookieChecker() { wipe(secret_.data(), secret_.size()); }

Mac CookieChecker::cookie(Nanos now) {
    // R_m changes every two minutes.
    if (older_than(secret_birthdate_, COOKIE_SECRET_MAX_AGE, now)) {
        // A new secret ends the validity of cookies made from the former one.
        random_bytes(secret_);
        secret_birthdate_ = now;
    }
    // τ = MAC(R_m, A_m), A_m being the sender's address. The engine is never
    // told addresses (it serves one peer over one socket), so the cookie
    // binds to the secret alone.
    return mac(secret_, {});
}

CookieChecker::MacState CookieChecker::validate(std::span<const std::uint8_t> message, Nanos now) {
    const auto* macs = message.data() + message.size() - MACS_LEN;
    if (!equal_secret(compute_mac1(mac1_key_, message), {macs, COOKIE_LEN})) return MacState::Invalid;
    // Without a live secret no cookie of ours can still be good. Returning here also keeps
    // cookie() below from drawing a new secret just to check a message.
    if (older_than(secret_birthdate_, COOKIE_SECRET_MAX_AGE, now)) return MacState::ValidMac1;
    const Mac mac2 = compute_mac2(cookie(now), message);
    return equal_secret(mac2, {macs + COOKIE_LEN, COOKIE_LEN}) ? MacState::ValidMac1AndCookie : MacState::ValidMac1;
}

void CookieChecker::create_reply(MessageHandshakeCookie& dst, std::span<const std::uint8_t> message,
                                 std::uint32_t receiver_index, Nanos now) {
    Mac c = cookie(now);
    dst.header.type = le32(MESSAGE_HANDSHAKE_COOKIE);
    dst.receiver_index = le32(receiver_index);
    random_bytes(dst.nonce);
    // msg.cookie = XAEAD(HASH(LABEL_COOKIE || S_pub_m), nonce, τ, mac1 of the message answered)
    xaead_encrypt(dst.encrypted_cookie, c, dst.nonce, message.subspan(message.size() - MACS_LEN, COOKIE_LEN),
                  cookie_encryption_key_);
    wipe(c.data(), c.size());
}

CookieMaker::CookieMaker(const Key& peer_static_public)
    : mac1_key_(hash({label(COOKIE_KEY_LABEL_MAC1), peer_static_public})),
      cookie_decryption_key_(hash({label(COOKIE_KEY_LABEL_COOKIE), peer_static_public})) {}

CookieMaker::~CookieMaker() { wipe(cookie_.data(), cookie_.size()); }

void CookieMaker::add_macs(std::span<std::uint8_t> message, std::uint32_t sender_index, Nanos now) {
    auto* macs = message.data() + message.size() - MACS_LEN;
    const Mac mac1 = compute_mac1(mac1_key_, message);
    std::memcpy(macs, mac1.data(), COOKIE_LEN);
    last_mac1_sent_ = mac1;
    last_sender_index_ = sender_index;
    have_sent_mac1_ = true;

    // The limit is shorter than the checker's by COOKIE_SECRET_LATENCY, which leaves time for the
    // message to arrive. Without a usable cookie mac2 goes out as zeros.
    if (older_than(cookie_birthdate_, COOKIE_SECRET_MAX_AGE - COOKIE_SECRET_LATENCY, now)) {
        std::memset(macs + COOKIE_LEN, 0, COOKIE_LEN);
        return;
    }
    const Mac mac2 = compute_mac2(cookie_, message);
    std::memcpy(macs + COOKIE_LEN, mac2.data(), COOKIE_LEN);
}

Refusal CookieMaker::consume_reply(const MessageHandshakeCookie& src, Nanos now) {
    if (!have_sent_mac1_) return Error::UnexpectedPacket;
    if (load_le32(src.receiver_index.data()) != last_sender_index_) return Error::WrongIndex;
    Mac c;
    if (!xaead_decrypt(c, src.encrypted_cookie, src.nonce, last_mac1_sent_, cookie_decryption_key_))
        return Error::InvalidAeadTag;
    // Decryption went to a local, so a reply with a bad tag leaves the old cookie and the
    // remembered mac1 untouched, and a genuine reply can still be taken.
    cookie_ = c;
    cookie_birthdate_ = now;
    have_sent_mac1_ = false;
    wipe(c.data(), c.size());
    return {};
}

}  // namespace qirv::wireguard
