#pragma once
// The Noise_IKpsk2 handshake of one peer pair (paper, section 5.4):
//
//   IKpsk2:
//     <- s
//     ...
//     -> e, es, s, ss, {t}
//     <- e, ee, se, psk, {}
//
// Each message has a create/consume pair; the state says which step may come
// next. A handshake ends in begin_session(), which yields the transport keys
// and zeroes the ephemeral state.

#include "wireguard/crypto.h"
#include "wireguard/messages.h"
#include "wireguard/tunnel.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace qirv::wireguard {

using Tai64n = std::array<std::uint8_t, NOISE_TIMESTAMP_LEN>;

// TAI64N of `now` (big-endian seconds since 1970 offset by 2^62 and the 10 s
// TAI-UTC difference of 1970, then nanoseconds), with the nanoseconds rounded
// down to 2^24 ns so the stamp does not fingerprint the host's clock.
Tai64n tai64n(std::chrono::system_clock::time_point now);

// An empty value when a consumed message was accepted.
using Refusal = std::optional<Error>;

struct SessionKeys {
    Key sending;
    Key receiving;
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
    bool i_am_the_initiator = false;

    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;
    ~SessionKeys();
};

class Handshake {
public:
    enum class State : std::uint8_t {
        Zeroed,
        CreatedInitiation,
        ConsumedInitiation,
        CreatedResponse,
        ConsumedResponse,
    };

    Handshake(const Key& static_private, const Key& remote_static, const std::optional<Key>& preshared_key);
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    ~Handshake();

    // Initiator: false only when the peer's static key is a low-order point.
    [[nodiscard]] bool create_initiation(MessageHandshakeInitiation& dst, std::uint32_t sender_index,
                                         const Tai64n& timestamp);
    // Responder. Refuses a static key other than the peer's and a timestamp
    // not newer than every one accepted before (a replayed initiation).
    Refusal consume_initiation(const MessageHandshakeInitiation& src);
    [[nodiscard]] bool create_response(MessageHandshakeResponse& dst, std::uint32_t sender_index);
    // Initiator: the answer to our latest initiation only.
    Refusal consume_response(const MessageHandshakeResponse& src);

    // After CreatedResponse or ConsumedResponse: the transport keys; the
    // handshake is zeroed.
    bool begin_session(SessionKeys& keys);
    // Forgets the handshake under way (keeps the static keys and the newest
    // timestamp seen).
    void clear();

    State state() const { return state_; }
    std::uint32_t local_index() const { return local_index_; }

private:
    // Static, for the life of the peer.
    Key static_private_;
    Key static_public_;
    Key remote_static_;
    Key preshared_key_{};  // zeros when none is configured, as the paper says
    Key precomputed_static_static_{};
    bool static_static_valid_ = false;
    Tai64n latest_timestamp_{};

    // The handshake under way.
    State state_ = State::Zeroed;
    Key ephemeral_private_{};
    Key remote_ephemeral_{};
    Hash hash_{};
    Hash chaining_key_{};
    std::uint32_t local_index_ = 0;
    std::uint32_t remote_index_ = 0;
};

}  // namespace qirv::wireguard
