#pragma once
// One secure session (a keypair in the paper's words): the transport keys of
// one completed handshake, each held in a keyed cipher handle, the sending
// counter and the receive replay window. Transport data messages are sealed
// and opened here.

#include "wireguard/crypto.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"
#include "wireguard/tunnel.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace qirv::wireguard {

using Nanos = std::chrono::nanoseconds;

class Session {
public:
    Session(const SessionKeys& keys, Nanos birthdate);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    std::uint32_t local_index() const { return local_index_; }
    bool i_am_the_initiator() const { return i_am_the_initiator_; }
    Nanos age(Nanos now) const { return now - birthdate_; }
    bool expired(Nanos now) const { return age(now) >= REJECT_AFTER_TIME; }
    std::uint64_t messages_sent() const { return sending_counter_; }
    bool can_send(Nanos now) const { return !expired(now) && sending_counter_ < REJECT_AFTER_MESSAGES; }

    // Writes the transport data message for `packet` (padded to 16 bytes)
    // into `dst`, which holds at least message_data_len(packet.size()) bytes;
    // returns its length. Call only when can_send().
    std::size_t seal(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst);

    // Decrypts the transport data message `message` into `plain`, which
    // holds message.size() - MESSAGE_MINIMUM_LENGTH bytes. The counter is
    // checked against the replay window before decryption and recorded after
    // authentication.
    Refusal open(std::span<const std::uint8_t> message, std::span<std::uint8_t> plain);

    // seal() without the encryption: header and padded plain text written,
    // the counter taken, and `ticket` set for a DataCipher to seal with.
    std::size_t seal_later(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst, DataTicket& ticket);
    // open() in steps: the replay check before decryption, filling `ticket`
    // for a DataCipher; then, once it is authentic, the counter recorded.
    Refusal open_later(std::span<const std::uint8_t> message, DataTicket& ticket) const;
    Refusal accept_opened(const DataTicket& ticket);

    // Set once the initiator asked for a new session because this one
    // neared REJECT_AFTER_TIME while receiving.
    bool sent_lastminute_handshake = false;

private:
    std::size_t write_plain(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                            std::uint64_t counter) const;

    ChaChaPoly sending_;
    ChaChaPoly receiving_;
    std::uint64_t sending_counter_ = 0;
    ReplayWindow receiving_counter_;
    Nanos birthdate_;
    std::uint32_t local_index_;
    std::uint32_t remote_index_;
    bool i_am_the_initiator_;
    // For tickets: the keys, and ids no other session's keys share.
    Key sending_key_;
    Key receiving_key_;
    std::uint64_t sending_key_id_;
    std::uint64_t receiving_key_id_;
};

}  // namespace qirv::wireguard
