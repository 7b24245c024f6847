#include "wireguard/session.h"

#include <cstring>

namespace qirv::wireguard {

Session::Session(const SessionKeys& keys, Nanos birthdate)
    : sending_(keys.sending),
      receiving_(keys.receiving),
      birthdate_(birthdate),
      local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      i_am_the_initiator_(keys.i_am_the_initiator) {}

std::size_t Session::seal(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
    const std::size_t padded = padded_len(packet.size());
    const std::uint64_t counter = sending_counter_++;

    MessageData header{le32(MESSAGE_DATA), le32(remote_index_), le64(counter)};
    std::memcpy(dst.data(), &header, sizeof header);
    auto body = dst.subspan(sizeof header, padded);
    if (!packet.empty()) std::memmove(body.data(), packet.data(), packet.size());
    std::memset(body.data() + packet.size(), 0, padded - packet.size());
    sending_.seal(ChaChaPoly::counter_nonce(counter), body, dst.subspan(sizeof header + padded).first<AUTHTAG_LEN>());
    return sizeof header + padded + AUTHTAG_LEN;
}

Refusal Session::open(std::span<const std::uint8_t> message, std::span<std::uint8_t> plain) {
    const std::uint64_t counter = load_le64(message.data() + offsetof(MessageData, counter));
    if (auto v = receiving_counter_.check(counter); v != ReplayWindow::Verdict::Fresh)
        return v == ReplayWindow::Verdict::Duplicate ? Error::DuplicateCounter : Error::InvalidCounter;

    const auto ciphertext = message.subspan(sizeof(MessageData), message.size() - MESSAGE_MINIMUM_LENGTH);
    const auto tag = message.last<AUTHTAG_LEN>();
    if (!receiving_.open(ChaChaPoly::counter_nonce(counter), ciphertext, plain.first(ciphertext.size()), tag))
        return Error::InvalidAeadTag;
    if (receiving_counter_.accept(counter) != ReplayWindow::Verdict::Fresh) return Error::DuplicateCounter;
    return {};
}

}  // namespace qirv::wireguard
