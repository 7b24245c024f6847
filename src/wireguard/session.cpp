/*
 * Turns packets into transport data messages and back with the keys of one handshake. Sending
 * takes a counter, lays out header, packet and zero padding in dst, and encrypts in place with the
 * counter as nonce. Receiving checks the counter, decrypts, and only then records it. Both
 * directions also exist in split form, where a ticket carries what a separate cipher step needs
 * and accept_opened ends the receive. Buffer sizes and session age are for the caller to check
 * beforehand.
 */
#include "wireguard/session.h"

#include <atomic>
#include <cstring>

namespace qirv::wireguard {

namespace {

// Key ids for tickets, never reused within the process.
std::uint64_t next_key_id() {
    static std::atomic<std::uint64_t> last{0};
    // The atomic increment gives threads distinct ids. The first is 1, which leaves 0 to mean an
    // unused ticket.
    return ++last;
}

Refusal refusal(ReplayWindow::Verdict v) {
    if (v == ReplayWindow::Verdict::Fresh) return {};
    return v == ReplayWindow::Verdict::Duplicate ? Error::DuplicateCounter : Error::InvalidCounter;
}

std::uint64_t counter_of(std::span<const std::uint8_t> message) {
    return load_le64(message.data() + offsetof(MessageData, counter));
}

}  // namespace

Session::Session(const SessionKeys& keys, Nanos birthdate)
    : sending_(keys.sending),
      receiving_(keys.receiving),
      birthdate_(birthdate),
      local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      i_am_the_initiator_(keys.i_am_the_initiator),
      sending_key_(keys.sending),
      receiving_key_(keys.receiving),
      sending_key_id_(next_key_id()),
      receiving_key_id_(next_key_id()) {}

Session::~Session() {
    sending_key_.fill(0);
    receiving_key_.fill(0);
}

std::size_t Session::write_plain(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                                 std::uint64_t counter) const {
    const std::size_t padded = padded_len(packet.size());
    MessageData header{le32(MESSAGE_DATA), le32(remote_index_), le64(counter)};
    std::memcpy(dst.data(), &header, sizeof header);
    auto body = dst.subspan(sizeof header, padded);
    // memmove allows the packet to lie already inside dst, but the header is written first, so it
    // must not start within the header's bytes. The guard covers an empty span, whose pointer may
    // be null.
    if (!packet.empty()) std::memmove(body.data(), packet.data(), packet.size());
    std::memset(body.data() + packet.size(), 0, padded - packet.size());
    // The length includes room for the tag, which is not written here: 50 bytes are padded to 64,
    // and 16 + 64 + 16 gives 96.
    return sizeof header + padded + AUTHTAG_LEN;
}

std::size_t Session::seal(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
    // The counter is the nonce, so it advances with each message and is never used twice under one
    // key.
    const std::uint64_t counter = sending_counter_++;
    const std::size_t n = write_plain(packet, dst, counter);
    const std::size_t padded = n - sizeof(MessageData) - AUTHTAG_LEN;
    sending_.seal(ChaChaPoly::counter_nonce(counter), dst.subspan(sizeof(MessageData), padded),
                  dst.subspan(sizeof(MessageData) + padded).first<AUTHTAG_LEN>());
    return n;
}

std::size_t Session::seal_later(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                                DataTicket& ticket) {
    // Taken now, so messages keep their order even if sealed later. A ticket never used leaves
    // only a gap in the counters.
    ticket.counter = sending_counter_++;
    ticket.key_id = sending_key_id_;
    ticket.key = sending_key_;
    return write_plain(packet, dst, ticket.counter);
}

Refusal Session::open_later(std::span<const std::uint8_t> message, DataTicket& ticket) const {
    ticket.counter = counter_of(message);
    // Nothing is recorded yet, so two copies of a message can both pass here; accept_opened
    // refuses the second.
    if (auto r = refusal(receiving_counter_.check(ticket.counter))) return r;
    ticket.key_id = receiving_key_id_;
    ticket.key = receiving_key_;
    ticket.local_index = local_index_;
    return {};
}

Refusal Session::accept_opened(const DataTicket& ticket) {
    // The key id ties the ticket to this session's receiving key, not just to a matching index.
    if (ticket.key_id != receiving_key_id_) return Error::WrongIndex;
    if (receiving_counter_.accept(ticket.counter) != ReplayWindow::Verdict::Fresh) return Error::DuplicateCounter;
    return {};
}

Refusal Session::open(std::span<const std::uint8_t> message, std::span<std::uint8_t> plain) {
    const std::uint64_t counter = counter_of(message);
    if (auto r = refusal(receiving_counter_.check(counter))) return r;

    // For 96 bytes this takes the 64 after the header. A message below the minimum length would
    // make the subtraction wrap.
    const auto ciphertext = message.subspan(sizeof(MessageData), message.size() - MESSAGE_MINIMUM_LENGTH);
    const auto tag = message.last<AUTHTAG_LEN>();
    if (!receiving_.open(ChaChaPoly::counter_nonce(counter), ciphertext, plain.first(ciphertext.size()), tag))
        return Error::InvalidAeadTag;
    // Recorded only after the tag has verified, so a forged counter cannot slide the window past
    // genuine messages.
    if (receiving_counter_.accept(counter) != ReplayWindow::Verdict::Fresh) return Error::DuplicateCounter;
    return {};
}

}  // namespace qirv::wireguard
