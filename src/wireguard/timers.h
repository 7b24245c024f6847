#pragma once
// The protocol's timers (paper, section 6), polled rather than scheduled:
//
// - retransmit_handshake: an initiation unanswered after REKEY_TIMEOUT plus
//   jitter is sent again, up to MAX_TIMER_HANDSHAKES times; then the attempt
//   is given up and the queued packets dropped.
// - send_keepalive: data received and nothing sent back for
//   KEEPALIVE_TIMEOUT: send a keep-alive so the peer knows we are alive.
// - new_handshake: data sent and nothing received for KEEPALIVE_TIMEOUT +
//   REKEY_TIMEOUT: the peer may have lost the session; start a handshake.
// - zero_key_material: no new session for ZERO_KEY_MATERIAL_AFTER: forget
//   every key.
// - persistent_keepalive: nothing sent or received for the configured
//   interval: send a keep-alive (keeps NAT mappings open).
//
// The peer reports events; only this file decides what they arm or cancel.

#include "wireguard/messages.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace qirv::wireguard {

using Nanos = std::chrono::nanoseconds;

class Timers {
public:
    enum class Action : std::uint8_t {
        None,
        RetransmitHandshake,
        GiveUpHandshake,
        NewHandshake,
        SendKeepalive,
        SendPersistentKeepalive,
        ZeroKeyMaterial,
    };

    // `jitter` yields a random extra delay of up to REKEY_TIMEOUT_JITTER_MAX,
    // so that peers that lost contact together do not retry in lockstep.
    Timers(std::optional<std::chrono::seconds> persistent_keepalive, std::function<Nanos()> jitter);

    // Events.
    void data_sent(Nanos now);
    void data_received(Nanos now);
    void any_authenticated_packet_sent();
    void any_authenticated_packet_received();
    void any_authenticated_packet_traversal(Nanos now);
    void handshake_initiated(Nanos now);
    void handshake_complete();
    void session_derived(Nanos now);
    // A handshake started by traffic rather than by the retransmit timer.
    void handshake_attempt_started() { handshake_attempts_ = 0; }

    // The first timer that has expired, now disarmed (None when none has).
    Action poll(Nanos now);

private:
    struct Timer {
        std::optional<Nanos> deadline;
        bool pending() const { return deadline.has_value(); }
        void mod(Nanos when) { deadline = when; }
        void del() { deadline.reset(); }
        bool fire(Nanos now) {
            if (!deadline || now < *deadline) return false;
            deadline.reset();
            return true;
        }
    };

    std::optional<std::chrono::seconds> persistent_keepalive_interval_;
    std::function<Nanos()> jitter_;
    Timer retransmit_handshake_;
    Timer send_keepalive_;
    Timer new_handshake_;
    Timer zero_key_material_;
    Timer persistent_keepalive_;
    int handshake_attempts_ = 0;
    bool need_another_keepalive_ = false;
};

// Whether a send on a session of this age and use asks for a new session
// (section 6.2): after REKEY_AFTER_MESSAGES for either side, after
// REKEY_AFTER_TIME for the initiator only (so both sides do not rekey at once).
bool rekey_due_on_send(std::uint64_t messages_sent, Nanos age, bool i_am_the_initiator);
// Whether a receipt on a session this old asks the initiator for a new one.
bool rekey_due_on_receive(Nanos age, bool i_am_the_initiator);

}  // namespace qirv::wireguard
