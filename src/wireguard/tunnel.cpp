#include "wireguard/tunnel.h"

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

std::unique_ptr<Tunnel> Tunnel::create(const TunnelConfig& config, Clock clock) {
    return std::make_unique<Peer>(config, std::move(clock));
}

}  // namespace qirv::wireguard
