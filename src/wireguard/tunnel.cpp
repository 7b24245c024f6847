/*
 * Carries the parts of the tunnel that hold no session state: error names, the default clocks, the
 * cipher for data tickets and the factory that returns a Peer as a Tunnel. A ticket goes to seal
 * or open, which both call use first so that the ticket's key is loaded, then build the nonce from
 * its counter. The loaded key and its id are kept between calls.
 */
#include "wireguard/tunnel.h"

#include "wireguard/crypto.h"
#include "wireguard/messages.h"
#include "wireguard/peer.h"

namespace qirv::wireguard {

const char* error_name(Error e) {
    switch (e) {
        case Error::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
        case Error::IncorrectPacketLength: return "IncorrectPacketLength";
        case Error::UnexpectedPacket: return "UnexpectedPacket";
        case Error::WrongPacketType: return "WrongPacketType";
        case Error::WrongIndex: return "WrongIndex";
        case Error::WrongKey: return "WrongKey";
        case Error::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
        case Error::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
        case Error::InvalidMac: return "InvalidMac";
        case Error::InvalidAeadTag: return "InvalidAeadTag";
        case Error::InvalidCounter: return "InvalidCounter";
        case Error::DuplicateCounter: return "DuplicateCounter";
        case Error::InvalidPacket: return "InvalidPacket";
        case Error::NoCurrentSession: return "NoCurrentSession";
        case Error::ConnectionExpired: return "ConnectionExpired";
        case Error::UnderLoad: return "UnderLoad";
    }
    return "Unknown";
}

Clock system_clock() {
    return {
        [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); },
        [] { return std::chrono::system_clock::now(); },
    };
}

struct DataCipher::Impl {
    ChaChaPoly cipher{Key{}};
    std::uint64_t key_id = 0;
};

DataCipher::DataCipher() : impl_(std::make_unique<Impl>()) {}
DataCipher::~DataCipher() = default;

void DataCipher::use(const DataTicket& ticket) {
    // Ids are compared, not keys, so an id must never stand for two keys: the second would not be
    // loaded.
    if (impl_->key_id == ticket.key_id) return;
    impl_->cipher.rekey(ticket.key);
    impl_->key_id = ticket.key_id;
}

void DataCipher::seal(const DataTicket& ticket, std::span<std::uint8_t> message) {
    use(ticket);
    // The message must hold at least header and tag, or this unsigned subtraction wraps.
    const std::size_t body = message.size() - sizeof(MessageData) - AUTHTAG_LEN;
    impl_->cipher.seal(ChaChaPoly::counter_nonce(ticket.counter), message.subspan(sizeof(MessageData), body),
                       message.subspan(sizeof(MessageData) + body).first<AUTHTAG_LEN>());
}

bool DataCipher::open(const DataTicket& ticket, std::span<const std::uint8_t> message,
                      std::span<std::uint8_t> plain) {
    use(ticket);
    // With 16 bytes each of header and tag, a 96-byte message leaves 64 bytes of ciphertext, and
    // plain must have room for as many.
    const auto ciphertext = message.subspan(sizeof(MessageData), message.size() - MESSAGE_MINIMUM_LENGTH);
    return impl_->cipher.open(ChaChaPoly::counter_nonce(ticket.counter), ciphertext, plain.first(ciphertext.size()),
                              message.last<AUTHTAG_LEN>());
}

std::unique_ptr<Tunnel> Tunnel::create(const TunnelConfig& config, Clock clock) {
    return std::make_unique<Peer>(config, std::move(clock));
}

}  // namespace qirv::wireguard
