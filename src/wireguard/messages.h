#pragma once
// Wire layouts and constants of the WireGuard protocol, named as in the paper
// (sections 5.4 and 6). Every field is a byte array, so the structs have no
// padding and no alignment; integers on the wire are little-endian.

#include "wireguard/crypto.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qirv::wireguard {

inline constexpr char NOISE_CONSTRUCTION[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char WG_IDENTIFIER[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char COOKIE_KEY_LABEL_MAC1[] = "mac1----";
inline constexpr char COOKIE_KEY_LABEL_COOKIE[] = "cookie--";

inline constexpr std::size_t NOISE_PUBLIC_KEY_LEN = KEY_LEN;
inline constexpr std::size_t NOISE_SYMMETRIC_KEY_LEN = KEY_LEN;
inline constexpr std::size_t NOISE_TIMESTAMP_LEN = sizeof(std::uint64_t) + sizeof(std::uint32_t);  // TAI64N
inline constexpr std::size_t NOISE_AUTHTAG_LEN = AUTHTAG_LEN;
inline constexpr std::size_t NOISE_HASH_LEN = HASH_LEN;
inline constexpr std::size_t COOKIE_LEN = MAC_LEN;
inline constexpr std::size_t COOKIE_NONCE_LEN = XNONCE_LEN;

constexpr std::size_t noise_encrypted_len(std::size_t plain_len) { return plain_len + NOISE_AUTHTAG_LEN; }

// Timers and limits (paper, section 6.1).
using namespace std::chrono_literals;
inline constexpr std::uint64_t REKEY_AFTER_MESSAGES = std::uint64_t{1} << 60;
inline constexpr std::uint64_t REJECT_AFTER_MESSAGES =
    std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::seconds REKEY_AFTER_TIME = 120s;
inline constexpr std::chrono::seconds REJECT_AFTER_TIME = 180s;
inline constexpr std::chrono::seconds REKEY_ATTEMPT_TIME = 90s;
inline constexpr std::chrono::seconds REKEY_TIMEOUT = 5s;
inline constexpr std::chrono::milliseconds REKEY_TIMEOUT_JITTER_MAX = 333ms;
inline constexpr std::chrono::seconds KEEPALIVE_TIMEOUT = 10s;
inline constexpr int MAX_TIMER_HANDSHAKES = REKEY_ATTEMPT_TIME / REKEY_TIMEOUT;
// An initiator that receives on a session this old asks for a new one while
// its peer can still answer on the old one (section 6.2).
inline constexpr std::chrono::seconds REKEY_ON_RECEIVE_AGE = REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT;
// With no new session for this long, every key is forgotten (section 6.3).
inline constexpr std::chrono::seconds ZERO_KEY_MATERIAL_AFTER = REJECT_AFTER_TIME * 3;
inline constexpr std::chrono::seconds COOKIE_SECRET_MAX_AGE = 120s;
// A cookie is used for mac2 only while the responder surely still accepts it.
inline constexpr std::chrono::seconds COOKIE_SECRET_LATENCY = 5s;

// Packets held while no session exists; the oldest is dropped beyond this.
inline constexpr std::size_t MAX_STAGED_PACKETS = 128;

// The anti-replay bitmap of RFC 6479: one word stays spare so that sliding
// never clears bits still inside the window.
inline constexpr std::size_t COUNTER_BITS_TOTAL = 2048;
inline constexpr std::size_t COUNTER_REDUNDANT_BITS = 64;
inline constexpr std::size_t COUNTER_WINDOW_SIZE = COUNTER_BITS_TOTAL - COUNTER_REDUNDANT_BITS;

enum MessageType : std::uint32_t {
    MESSAGE_INVALID = 0,
    MESSAGE_HANDSHAKE_INITIATION = 1,
    MESSAGE_HANDSHAKE_RESPONSE = 2,
    MESSAGE_HANDSHAKE_COOKIE = 3,
    MESSAGE_DATA = 4,
};

using Le32 = std::array<std::uint8_t, 4>;
using Le64 = std::array<std::uint8_t, 8>;

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}
inline Le32 le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
inline Le64 le64(std::uint64_t v) {
    Le64 out;
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(v >> (8 * i));
    return out;
}

// The type is one byte followed by three reserved zero bytes, read as one
// little-endian word so that a non-zero reserved byte makes an unknown type.
struct MessageHeader {
    Le32 type;
};

struct MessageMacs {
    std::array<std::uint8_t, COOKIE_LEN> mac1;
    std::array<std::uint8_t, COOKIE_LEN> mac2;
};

struct MessageHandshakeInitiation {
    MessageHeader header;
    Le32 sender_index;
    std::array<std::uint8_t, NOISE_PUBLIC_KEY_LEN> unencrypted_ephemeral;
    std::array<std::uint8_t, noise_encrypted_len(NOISE_PUBLIC_KEY_LEN)> encrypted_static;
    std::array<std::uint8_t, noise_encrypted_len(NOISE_TIMESTAMP_LEN)> encrypted_timestamp;
    MessageMacs macs;
};

struct MessageHandshakeResponse {
    MessageHeader header;
    Le32 sender_index;
    Le32 receiver_index;
    std::array<std::uint8_t, NOISE_PUBLIC_KEY_LEN> unencrypted_ephemeral;
    std::array<std::uint8_t, noise_encrypted_len(0)> encrypted_nothing;
    MessageMacs macs;
};

struct MessageHandshakeCookie {
    MessageHeader header;
    Le32 receiver_index;
    std::array<std::uint8_t, COOKIE_NONCE_LEN> nonce;
    std::array<std::uint8_t, noise_encrypted_len(COOKIE_LEN)> encrypted_cookie;
};

// Followed by the encrypted, padded packet and its tag.
struct MessageData {
    MessageHeader header;
    Le32 key_idx;
    Le64 counter;
};

static_assert(sizeof(MessageHandshakeInitiation) == 148);
static_assert(sizeof(MessageHandshakeResponse) == 92);
static_assert(sizeof(MessageHandshakeCookie) == 64);
static_assert(sizeof(MessageData) == 16);

inline constexpr std::size_t MESSAGE_PADDING_MULTIPLE = 16;

constexpr std::size_t padded_len(std::size_t plain_len) {
    return (plain_len + MESSAGE_PADDING_MULTIPLE - 1) / MESSAGE_PADDING_MULTIPLE * MESSAGE_PADDING_MULTIPLE;
}
constexpr std::size_t message_data_len(std::size_t plain_len) {
    return sizeof(MessageData) + noise_encrypted_len(padded_len(plain_len));
}
inline constexpr std::size_t MESSAGE_MINIMUM_LENGTH = message_data_len(0);

}  // namespace qirv::wireguard
