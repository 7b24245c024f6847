/*
 * Tracks one peer's deadlines: events arm, move or cancel timers, and poll turns one that is due
 * into an action for the caller. The caller passes in the time, which must come from one monotonic
 * clock. Each poll reports a single action, so it is repeated until it returns None.
 */
#include "wireguard/timers.h"

namespace qirv::wireguard {

Timers::Timers(std::optional<std::chrono::seconds> persistent_keepalive, std::function<Nanos()> jitter)
    : persistent_keepalive_interval_(persistent_keepalive), jitter_(std::move(jitter)) {
    // Kept as an interval, 0 would make the keep-alive due again at once after each packet.
    if (persistent_keepalive_interval_ && persistent_keepalive_interval_->count() == 0)
        persistent_keepalive_interval_.reset();
}

void Timers::data_sent(Nanos now) {
    // A pending deadline is left alone, so it runs from the first unanswered packet; otherwise
    // steady sending would postpone it forever.
    if (!new_handshake_.pending()) new_handshake_.mod(now + KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter_());
}

void Timers::data_received(Nanos now) {
    if (!send_keepalive_.pending())
        send_keepalive_.mod(now + KEEPALIVE_TIMEOUT);
    else
        need_another_keepalive_ = true;
}

// Whatever we send tells the peer we are alive: no keep-alive needed.
void Timers::any_authenticated_packet_sent() { send_keepalive_.del(); }

// Whatever the peer sends shows the session works: no new handshake needed.
void Timers::any_authenticated_packet_received() { new_handshake_.del(); }

void Timers::any_authenticated_packet_traversal(Nanos now) {
    // Traffic in either direction moves the deadline, so it passes only after a full interval of
    // silence.
    if (persistent_keepalive_interval_) persistent_keepalive_.mod(now + *persistent_keepalive_interval_);
}

void Timers::handshake_initiated(Nanos now) { retransmit_handshake_.mod(now + REKEY_TIMEOUT + jitter_()); }

void Timers::handshake_complete() {
    retransmit_handshake_.del();
    handshake_attempts_ = 0;
}

void Timers::session_derived(Nanos now) { zero_key_material_.mod(now + ZERO_KEY_MATERIAL_AFTER); }

Timers::Action Timers::poll(Nanos now) {
    if (retransmit_handshake_.fire(now)) {
        // Counting from 0, the timer retransmits at counts 0 to MAX_TIMER_HANDSHAKES, and the next
        // firing gives up.
        if (handshake_attempts_ > MAX_TIMER_HANDSHAKES) {
            // Nothing to keep alive without a session; keys go after a while.
            send_keepalive_.del();
            if (!zero_key_material_.pending()) zero_key_material_.mod(now + ZERO_KEY_MATERIAL_AFTER);
            return Action::GiveUpHandshake;
        }
        ++handshake_attempts_;
        return Action::RetransmitHandshake;
    }
    if (send_keepalive_.fire(now)) {
        if (need_another_keepalive_) {
            need_another_keepalive_ = false;
            send_keepalive_.mod(now + KEEPALIVE_TIMEOUT);
        }
        return Action::SendKeepalive;
    }
    if (new_handshake_.fire(now)) return Action::NewHandshake;
    if (zero_key_material_.fire(now)) return Action::ZeroKeyMaterial;
    if (persistent_keepalive_.fire(now)) return Action::SendPersistentKeepalive;
    return Action::None;
}

bool rekey_due_on_send(std::uint64_t messages_sent, Nanos age, bool i_am_the_initiator) {
    // Only the initiator goes by age, so that both ends do not start a handshake at the same
    // moment; the message limit binds either role.
    return messages_sent >= REKEY_AFTER_MESSAGES || (i_am_the_initiator && age >= REKEY_AFTER_TIME);
}

bool rekey_due_on_receive(Nanos age, bool i_am_the_initiator) {
    return i_am_the_initiator && age >= REKEY_ON_RECEIVE_AGE;
}

}  // namespace qirv::wireguard
