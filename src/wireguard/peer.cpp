/*
 * Turns plain packets into datagrams for one peer, datagrams back into packets, and elapsed time
 * into handshakes and keep-alives. It touches no socket: each call returns one Output naming the
 * bytes of dst to pass on, or that it is done or failed. Outgoing packets go out on the current
 * session, or wait in the staged queue while an initiation is sent. Incoming messages are
 * dispatched by type, and a finished handshake yields a session that moves through the next,
 * current and previous slots. A data message that shows a rekey is due only sets
 * handshake_wanted_, which the next update_timers call acts on.
 */
#include "wireguard/peer.h"
#include "text/big_endian.h"

#include <cstring>
#include <random>

namespace qirv::wireguard {
namespace {

Output done() { return {}; }
Output failure(Error e) { return {Output::Kind::Err, e, {}}; }
// The caller must have checked that dst holds n bytes, since first(n) requires it.
Output network(std::span<std::uint8_t> dst, std::size_t n) { return {Output::Kind::WriteToNetwork, {}, dst.first(n)}; }

template <class Message>
Message read_message(std::span<const std::uint8_t> datagram) {
    Message m;
    // Copying avoids reading through a misaligned pointer. The size is not checked here:
    // decapsulate compares it with the message type's size first.
    std::memcpy(&m, datagram.data(), sizeof m);
    return m;
}

template <class Message>
std::span<std::uint8_t> bytes_of(Message& m) {
    // The view aliases m, so MACs written through it land in the message that is then copied to
    // dst.
    return {reinterpret_cast<std::uint8_t*>(&m), sizeof m};
}

template <class Message>
Output write_message(std::span<std::uint8_t> dst, const Message& m) {
    std::memcpy(dst.data(), &m, sizeof m);
    return network(dst, sizeof m);
}

using text::read_be16;

// The decrypted packet trimmed to the length its IP header gives; the rest
// is padding.
Output tunnel_packet(std::span<std::uint8_t> plain) {
    constexpr std::size_t IPV4_HEADER_LEN = 20, IPV6_HEADER_LEN = 40;
    // Reading plain[0] needs a non-empty packet; data_received returns before this for a
    // keep-alive. The version is the high half of the byte: 0x45 gives 4.
    const unsigned version = plain[0] >> 4;
    if (version == 4 && plain.size() >= IPV4_HEADER_LEN) {
        // The IPv4 total length counts the header. A 50-byte packet padded to 64 bytes has 50 here
        // and is cut to 50; a value below 20 could not even cover the header and is refused.
        const std::size_t total = read_be16(plain.data() + 2);
        if (total >= IPV4_HEADER_LEN && total <= plain.size())
            return {Output::Kind::WriteToTunnelV4, {}, plain.first(total)};
    } else if (version == 6 && plain.size() >= IPV6_HEADER_LEN) {
        // The IPv6 length field leaves out the fixed header, so 24 here means 64 bytes in all. The
        // sum cannot fall below the header length, so only the upper bound needs a check.
        const std::size_t total = IPV6_HEADER_LEN + read_be16(plain.data() + 4);
        if (total <= plain.size()) return {Output::Kind::WriteToTunnelV6, {}, plain.first(total)};
    }
    return failure(Error::InvalidPacket);
}

// Jitter only spreads handshake attempts in time and protects no secret. It
// is drawn on the data path (the first packet sent after one received), where
// libgcrypt's generator, with its system calls and pool mixing per call, cost
// more than the packet's encryption; so a fast generator, seeded from it once.
Nanos random_jitter() {
    // One generator per thread needs no lock, and the seeding lambda runs only on a thread's first
    // call.
    thread_local std::minstd_rand rng([] {
        std::uint8_t seed[4];
        random_bytes(seed);
        return load_le32(seed);
    }());
    // Both bounds are inclusive. The maximum is in nanoseconds and must fit 32 bits, which means
    // below about 4.29 seconds.
    std::uniform_int_distribution<std::uint32_t> range(0, std::uint32_t(Nanos(REKEY_TIMEOUT_JITTER_MAX).count()));
    return Nanos(range(rng));
}

}  // namespace

// WireGuard keys a message's MACs to its receiver, so the checker for incoming messages takes our
// own public key and the maker for outgoing ones takes the peer's. A keep-alive interval of 0 is
// passed on as it is, and Timers treats it as off.
Peer::Peer(const TunnelConfig& config, Clock clock)
    : clock_(std::move(clock)),
      handshake_(config.private_key, config.peer_public_key, config.preshared_key),
      cookie_checker_(public_key(config.private_key)),
      cookie_maker_(config.peer_public_key),
      timers_(config.persistent_keepalive
                  ? std::optional<std::chrono::seconds>(std::chrono::seconds(*config.persistent_keepalive))
                  : std::nullopt,
              random_jitter),
      local_index_base_(config.local_index) {}

Peer::~Peer() = default;

// Each handshake gets its own index, so a late message of an old handshake
// or session never matches a new one.
std::uint32_t Peer::next_local_index() { return local_index_base_ + local_index_count_++; }

// Null covers three cases: no session, one past its age limit, and one whose sending counter is
// used up. Callers answer all three by staging or by starting a handshake.
Session* Peer::usable_current(Nanos t) { return current_ && current_->can_send(t) ? current_.get() : nullptr; }

// All three slots are searched because the peer may still send on any of them. The slot keeps
// ownership; the pointer stays good when a session moves between slots, but not once it is reset
// or replaced.
Session* Peer::session_by_index(std::uint32_t local_index) {
    for (auto* s : {current_.get(), previous_.get(), next_.get()})
        if (s && s->local_index() == local_index) return s;
    return nullptr;
}

void Peer::add_session(std::unique_ptr<Session> session) {
    if (session->i_am_the_initiator()) {
        // The initiator uses the new session at once. An unconfirmed
        // responder session of ours stays around to receive.
        if (next_)
            previous_ = std::move(next_);
        else
            previous_ = std::move(current_);
        // This destroys the old current session if it was not moved out above. With current A,
        // next B and a new session C, the result is previous B and current C, and A is gone;
        // without B, A becomes previous.
        current_ = std::move(session);
    } else {
        // The responder waits for the initiator's first data message before
        // sending on the new session (section 5.4.6).
        next_ = std::move(session);
        previous_.reset();
    }
}

// Call only once the message has proved authentic, because this cancels the pending new handshake
// and postpones the persistent keep-alive.
void Peer::authenticated_packet_received(Nanos t) {
    timers_.any_authenticated_packet_received();
    timers_.any_authenticated_packet_traversal(t);
}

void Peer::begin_session(Nanos t) {
    SessionKeys keys;
    // When the handshake has no keys to give, the sessions and the zeroing deadline stay as they
    // were.
    if (!handshake_.begin_session(keys)) return;
    add_session(std::make_unique<Session>(keys, t));
    timers_.session_derived(t);
}

void Peer::confirm_next_session() {
    // The order matters: current_ must be moved out before next_ takes its place, so that packets
    // still in flight on the old session can be received. Whatever previous_ held is destroyed.
    previous_ = std::move(current_);
    current_ = std::move(next_);
    timers_.handshake_complete();
    last_handshake_complete_ = now();
}

void Peer::drop_expired_sessions() {
    const Nanos t = now();
    // Each slot is judged alone. Losing current_ does not promote next_, which still has to wait
    // for the peer's first data message.
    for (auto* s : {&current_, &previous_, &next_})
        if (*s && (*s)->expired(t)) s->reset();
}

// Staged packets are kept. With no session left, the next encapsulate call starts a handshake.
void Peer::zero_key_material() {
    current_.reset();
    previous_.reset();
    next_.reset();
    handshake_.clear();
}

Output Peer::send_initiation(std::span<std::uint8_t> dst, bool is_retry, bool force) {
    if (dst.size() < sizeof(MessageHandshakeInitiation)) return failure(Error::DestinationBufferTooSmall);
    const Nanos t = now();
    // This runs before the check below, so a new wish to send is reported to the timers even when
    // no message results.
    if (!is_retry) timers_.handshake_attempt_started();
    // A burst of packets without a session thus gives one initiation, and the rest are only
    // staged. A timed retransmission passes this check, because its timer is set to REKEY_TIMEOUT
    // plus jitter after the last send.
    const bool under_way = handshake_.state() == Handshake::State::CreatedInitiation && last_sent_handshake_ &&
                           t - *last_sent_handshake_ < REKEY_TIMEOUT;
    if (under_way && !force) return done();

    MessageHandshakeInitiation msg;
    const std::uint32_t index = next_local_index();
    // Wall time is used, not the monotonic clock, because the responder accepts only a timestamp
    // newer than the last, and that must hold across our restarts too.
    if (!handshake_.create_initiation(msg, index, tai64n(clock_.wall()))) return failure(Error::WrongKey);
    // The MACs cover the fields before them, so they are added last; a later change to the message
    // would make them invalid.
    cookie_maker_.add_macs(bytes_of(msg), index, t);
    last_sent_handshake_ = t;
    timers_.any_authenticated_packet_traversal(t);
    timers_.any_authenticated_packet_sent();
    timers_.handshake_initiated(t);
    return write_message(dst, msg);
}

Output Peer::send_data(Session& session, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                       Nanos t, DataTicket* unsealed) {
    // Checked before sealing, which takes a counter and writes to dst without a size check of its
    // own.
    if (dst.size() < message_data_len(packet.size())) return failure(Error::DestinationBufferTooSmall);
    const std::size_t n = unsealed ? session.seal_later(packet, dst, *unsealed) : session.seal(packet, dst);
    // A keep-alive expects no answer, so it must not arm the timer that starts a handshake when
    // the peer stays silent.
    if (!packet.empty()) timers_.data_sent(t);
    timers_.any_authenticated_packet_sent();
    timers_.any_authenticated_packet_traversal(t);
    // The count already includes the message just sealed. Only a flag is set, since dst is
    // occupied by that message.
    if (rekey_due_on_send(session.messages_sent(), session.age(t), session.i_am_the_initiator()))
        handshake_wanted_ = true;
    return network(dst, n);
}

// A keep-alive is an empty data message; without a session, a handshake.
Output Peer::send_keepalive(std::span<std::uint8_t> dst) {
    const Nanos t = now();
    if (Session* s = usable_current(t)) return send_data(*s, {}, dst, t);
    return send_initiation(dst, false);
}

Output Peer::send_staged(std::span<std::uint8_t> dst, DataTicket* unsealed) {
    const Nanos t = now();
    Session* s = usable_current(t);
    if (!s || staged_.empty()) return done();
    // One packet goes out per call, and it leaves the queue only once written. If dst is too small
    // it stays in front for another try.
    Output out = send_data(*s, staged_.front(), dst, t, unsealed);
    if (out.kind == Output::Kind::WriteToNetwork) staged_.pop();
    return out;
}

Output Peer::format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) {
    return send_initiation(dst, false, force_resend);
}

// Each call returns at most one message, so a caller with more room calls again until it gets
// Done.
Output Peer::update_timers(std::span<std::uint8_t> dst) {
    drop_expired_sessions();
    // Packets staged until a responder's session was confirmed go first.
    if (!staged_.empty() && usable_current(now())) return send_staged(dst);
    if (handshake_wanted_) {
        handshake_wanted_ = false;
        Output out = send_initiation(dst, false);
        // Done means an initiation was already under way, so the timers still get their turn.
        if (out.kind != Output::Kind::Done) return out;
    }
    for (;;) {
        const Timers::Action action = timers_.poll(now());
        if (action == Timers::Action::None) return done();
        Output out = run_timer(action, dst);
        // Actions that send nothing, such as dropping the keys, go on to the next due timer.
        if (out.kind != Output::Kind::Done) return out;
    }
}

Output Peer::run_timer(Timers::Action action, std::span<std::uint8_t> dst) {
    switch (action) {
        case Timers::Action::RetransmitHandshake:
            return send_initiation(dst, true);
        case Timers::Action::GiveUpHandshake:
            // Only the waiting packets and the unfinished handshake go. Existing sessions stay
            // until they expire or the zeroing timer fires.
            staged_.clear();
            handshake_.clear();
            return failure(Error::ConnectionExpired);
        case Timers::Action::NewHandshake:
            return send_initiation(dst, false);
        case Timers::Action::SendKeepalive:
        case Timers::Action::SendPersistentKeepalive:
            return send_keepalive(dst);
        case Timers::Action::ZeroKeyMaterial:
            zero_key_material();
            return done();
        case Timers::Action::None:
            break;
    }
    return done();
}

Output Peer::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
    return encapsulate_with(packet, dst, nullptr);
}

Output Peer::encapsulate_unsealed(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                                  DataTicket& ticket) {
    // Real key ids start at 1, so 0 tells the caller there is nothing to seal, as when the packet
    // was staged and an initiation was written instead.
    ticket.key_id = 0;
    return encapsulate_with(packet, dst, &ticket);
}

Output Peer::encapsulate_with(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                              DataTicket* unsealed) {
    const Nanos t = now();
    if (Session* s = usable_current(t)) {
        if (staged_.empty()) return send_data(*s, packet, dst, t, unsealed);
        // Behind the packets already waiting, to keep their order.
        staged_.push(packet);
        // With A and B waiting and C just pushed, A is sent now and B and C remain. A full queue
        // drops its oldest packet on push.
        return send_staged(dst, unsealed);
    }
    staged_.push(packet);
    return send_initiation(dst, false);
}

Output Peer::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) {
    // An empty datagram asks for the next staged packet, so a caller can drain the queue by
    // repeating this until Done.
    if (datagram.empty()) return send_staged(dst);
    if (datagram.size() < sizeof(MessageHeader)) return failure(Error::IncorrectPacketLength);
    // The type is read as four bytes, so a message with non-zero reserved bytes matches no case.
    switch (load_le32(datagram.data())) {
        case MESSAGE_HANDSHAKE_INITIATION:
            if (datagram.size() != sizeof(MessageHandshakeInitiation)) return failure(Error::IncorrectPacketLength);
            return receive_initiation(datagram, dst);
        case MESSAGE_HANDSHAKE_RESPONSE:
            if (datagram.size() != sizeof(MessageHandshakeResponse)) return failure(Error::IncorrectPacketLength);
            return receive_response(datagram, dst);
        case MESSAGE_HANDSHAKE_COOKIE:
            if (datagram.size() != sizeof(MessageHandshakeCookie)) return failure(Error::IncorrectPacketLength);
            return receive_cookie(datagram);
        case MESSAGE_DATA:
            // The shortest data message is a keep-alive, a header and a tag. This bound also keeps
            // the later subtractions of MESSAGE_MINIMUM_LENGTH from wrapping.
            if (datagram.size() < MESSAGE_MINIMUM_LENGTH) return failure(Error::IncorrectPacketLength);
            return receive_data(datagram, dst);
        default:
            return failure(Error::WrongPacketType);
    }
}

std::optional<Output> Peer::check_macs(std::span<const std::uint8_t> message, std::uint32_t sender_index,
                                       std::span<std::uint8_t> dst) {
    const Nanos t = now();
    const auto state = cookie_checker_.validate(message, t);
    // A bad mac1 is refused whether or not we are under load; the load only decides if a cookie is
    // demanded as well.
    if (state == CookieChecker::MacState::Invalid) return failure(Error::InvalidMac);
    if (!under_load_ || state == CookieChecker::MacState::ValidMac1AndCookie) return std::nullopt;
    if (dst.size() < sizeof(MessageHandshakeCookie)) return failure(Error::DestinationBufferTooSmall);
    MessageHandshakeCookie reply;
    cookie_checker_.create_reply(reply, message, sender_index, t);
    return write_message(dst, reply);
}

Output Peer::receive_initiation(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) {
    // Checked first: a consumed initiation cannot be consumed again (its
    // timestamp is no longer new).
    if (dst.size() < sizeof(MessageHandshakeResponse)) return failure(Error::DestinationBufferTooSmall);
    const auto msg = read_message<MessageHandshakeInitiation>(datagram);
    // The cheap MAC check comes before the costly public-key work of consume_initiation.
    if (auto reply = check_macs(datagram, load_le32(msg.sender_index.data()), dst)) return *reply;
    if (auto refusal = handshake_.consume_initiation(msg)) return failure(*refusal);
    const Nanos t = now();
    authenticated_packet_received(t);

    MessageHandshakeResponse response;
    const std::uint32_t index = next_local_index();
    if (!handshake_.create_response(response, index)) return failure(Error::InvalidPacket);
    cookie_maker_.add_macs(bytes_of(response), index, t);
    // The keys are complete only once the response is created. The new session lands in next_, so
    // our own data stays on current_ until the peer confirms.
    begin_session(t);
    timers_.any_authenticated_packet_traversal(t);
    timers_.any_authenticated_packet_sent();
    return write_message(dst, response);
}

Output Peer::receive_response(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) {
    const auto msg = read_message<MessageHandshakeResponse>(datagram);
    if (auto reply = check_macs(datagram, load_le32(msg.sender_index.data()), dst)) return *reply;
    if (auto refusal = handshake_.consume_response(msg)) return failure(*refusal);
    const Nanos t = now();
    authenticated_packet_received(t);

    // This must come before the sends below, which look for a usable current session; an
    // initiator's new session becomes current at once.
    begin_session(t);
    timers_.handshake_complete();
    last_handshake_complete_ = t;
    // The responder may send only once it has heard from us on the new
    // session: the first staged packet, or a keep-alive, confirms it.
    if (!staged_.empty()) return send_staged(dst);
    return send_keepalive(dst);
}

Output Peer::receive_cookie(std::span<const std::uint8_t> datagram) {
    const auto msg = read_message<MessageHandshakeCookie>(datagram);
    // The cookie goes into mac2 of the next retransmission; nothing is sent now.
    if (auto refusal = cookie_maker_.consume_reply(msg, now())) return failure(*refusal);
    return done();
}

Session* Peer::data_session(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst, Output& refused) {
    Session* s = session_by_index(load_le32(datagram.data() + offsetof(MessageData, key_idx)));
    if (!s) {
        refused = failure(Error::WrongIndex);
        return nullptr;
    }
    // The age is tested here as well, because an expired session stays in its slot until
    // update_timers runs.
    if (s->expired(now())) {
        refused = failure(Error::ConnectionExpired);
        return nullptr;
    }
    // The room needed includes padding: a 96-byte datagram, less 32 for header and tag, decrypts
    // to 64 bytes.
    if (dst.size() < datagram.size() - MESSAGE_MINIMUM_LENGTH) {
        refused = failure(Error::DestinationBufferTooSmall);
        return nullptr;
    }
    return s;
}

Output Peer::receive_data(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) {
    Output refused;
    Session* s = data_session(datagram, dst, refused);
    if (!s) return refused;
    if (auto refusal = s->open(datagram, dst)) return failure(*refusal);
    return data_received(s, dst.first(datagram.size() - MESSAGE_MINIMUM_LENGTH));
}

Output Peer::decapsulate_unopened(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst,
                                  DataTicket& ticket) {
    ticket.key_id = 0;
    // Whatever is not a data message takes the ordinary path, and key_id stays 0 to show there is
    // nothing to decrypt.
    if (datagram.size() < MESSAGE_MINIMUM_LENGTH || load_le32(datagram.data()) != MESSAGE_DATA)
        return decapsulate(datagram, dst);
    Output refused;
    Session* s = data_session(datagram, dst, refused);
    if (!s) return refused;
    if (auto refusal = s->open_later(datagram, ticket)) return failure(*refusal);
    // Done with a non-zero key_id means the caller must decrypt the message and then call
    // finish_opened.
    return done();
}

Output Peer::finish_opened(const DataTicket& ticket, std::span<std::uint8_t> plain) {
    // The session is looked up again because it may have moved, expired or been dropped while the
    // message was being decrypted.
    Session* s = session_by_index(ticket.local_index);
    if (!s) return failure(Error::WrongIndex);
    if (s->expired(now())) return failure(Error::ConnectionExpired);
    if (auto refusal = s->accept_opened(ticket)) return failure(*refusal);
    return data_received(s, plain);
}

Output Peer::data_received(Session* s, std::span<std::uint8_t> plain) {
    const Nanos t = now();
    // Confirming first makes s the current session, so the rekey test below applies to it. The
    // pointer survives, as only its owner changes.
    if (s == next_.get()) confirm_next_session();
    authenticated_packet_received(t);
    if (s == current_.get() && !s->sent_lastminute_handshake &&
        rekey_due_on_receive(s->age(t), s->i_am_the_initiator())) {
        // The flag limits this to one request per session, however many packets follow.
        s->sent_lastminute_handshake = true;
        handshake_wanted_ = true;
    }
    if (plain.empty()) return done();  // a keep-alive
    // Reached only for real data; otherwise two idle peers would answer keep-alives with
    // keep-alives.
    timers_.data_received(t);
    return tunnel_packet(plain);
}

std::optional<std::chrono::nanoseconds> Peer::time_since_last_handshake() const {
    // A responder's handshake counts only from the initiator's first data message, so there may be
    // no time to report although a response was sent.
    if (!last_handshake_complete_) return std::nullopt;
    return clock_.monotonic() - *last_handshake_complete_;
}

}  // namespace qirv::wireguard
