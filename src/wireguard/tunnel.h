#pragma once
// Module wireguard: the WireGuard protocol (Noise handshake, cookies, replay
// window, timers, transport data) as pure computation over caller buffers. No
// sockets, devices, runtime or platform: only core, crypto and libgcrypt. The
// engine in vpn/in_process moves its packets.
//
// One WireGuard peer session (Noise_IKpsk2 handshake, transport data,
// timers), with no knowledge of sockets or devices: datagrams and IP packets
// go in and come out through caller buffers, nothing is allocated per packet.
//
// Every operation writes its output into `dst` and yields a Result naming what
// to do with it. Not thread-safe: the packet loop holds it behind a lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace qirv::wireguard {

using Key = std::array<std::uint8_t, 32>;

// The protocol's failures; error_name() is the text written after
// "VPN: encap: " and friends.
enum class Error : std::uint8_t {
    DestinationBufferTooSmall,
    IncorrectPacketLength,
    UnexpectedPacket,
    WrongPacketType,
    WrongIndex,
    WrongKey,
    InvalidTai64nTimestamp,
    WrongTai64nTimestamp,
    InvalidMac,
    InvalidAeadTag,
    InvalidCounter,
    DuplicateCounter,
    InvalidPacket,
    NoCurrentSession,
    ConnectionExpired,
    UnderLoad,
};
const char* error_name(Error e);

struct Output {
    enum class Kind : std::uint8_t {
        Done,             // nothing to do
        Err,              // `error` says what failed
        WriteToNetwork,   // `packet` is a datagram for the peer
        WriteToTunnelV4,  // `packet` is an IPv4 packet for the adapter
        WriteToTunnelV6,  // `packet` is an IPv6 packet for the adapter
    };
    Kind kind = Kind::Done;
    Error error{};
    std::span<std::uint8_t> packet;  // a part of the caller's `dst`
};

// A transport data message handled in two steps, so that its encryption
// runs outside the session's lock, on any thread with a DataCipher of its
// own: the session picks key and counter under the lock, the cipher seals or
// opens, and a received message is then finished under the lock, in the order
// the messages arrived (the replay window records it only then).
struct DataTicket {
    std::uint64_t key_id = 0;  // 0: nothing to seal or open
    Key key{};
    std::uint64_t counter = 0;
    std::uint32_t local_index = 0;  // the receiving session
    ~DataTicket() { key.fill(0); }
};

// One thread's ChaCha20-Poly1305 for tickets: keyed again only when a ticket
// names another key.
class DataCipher {
public:
    DataCipher();
    ~DataCipher();
    DataCipher(const DataCipher&) = delete;
    DataCipher& operator=(const DataCipher&) = delete;

    // Seals the data message `message` in place: its header and padded
    // plain text as encapsulate_unsealed wrote them, then room for the tag.
    void seal(const DataTicket& ticket, std::span<std::uint8_t> message);
    // Opens the data message into `plain` (16 + 16 bytes shorter than it);
    // false when it is not authentic.
    [[nodiscard]] bool open(const DataTicket& ticket, std::span<const std::uint8_t> message,
                            std::span<std::uint8_t> plain);

private:
    void use(const DataTicket& ticket);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Monotonic time and wall-clock time; tests drive both.
struct Clock {
    std::function<std::chrono::nanoseconds()> monotonic;
    std::function<std::chrono::system_clock::time_point()> wall;
};
Clock system_clock();

struct TunnelConfig {
    Key private_key{};
    Key peer_public_key{};
    std::optional<Key> preshared_key;
    std::optional<std::uint16_t> persistent_keepalive;  // seconds
    std::uint32_t local_index = 0;
};

class Tunnel {
public:
    // No handshake rate limiter: one client talking to one server.
    static std::unique_ptr<Tunnel> create(const TunnelConfig& config, Clock clock = system_clock());
    virtual ~Tunnel() = default;

    // A handshake initiation for the peer; Done when one is already under way
    // and `force_resend` is false.
    virtual Output format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) = 0;
    // Runs the protocol timers (rekey, keep-alive, expiry); call every 250 ms.
    virtual Output update_timers(std::span<std::uint8_t> dst) = 0;
    // One IP packet into a datagram (or queued until a session exists, in which
    // case a handshake initiation may come out instead).
    virtual Output encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) = 0;
    // One received datagram; called again with an empty datagram it hands out
    // queued output (packets waiting for the handshake) until Done.
    virtual Output decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) = 0;
    // As encapsulate, but a data message comes out unsealed: its header and
    // padded plain text in place, `ticket` naming key and counter, for a
    // DataCipher to seal before it is sent. Other output (a handshake) comes
    // out whole, with a ticket of key_id 0.
    virtual Output encapsulate_unsealed(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                                        DataTicket& ticket) {
        ticket.key_id = 0;
        return encapsulate(packet, dst);
    }
    // As decapsulate, but a transport data message is only checked (its
    // session, its age, the replay window without recording) and comes back
    // as Done with a ticket for a DataCipher to open and finish_opened to
    // finish. Other messages are handled whole, with a ticket of key_id 0.
    virtual Output decapsulate_unopened(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst,
                                        DataTicket& ticket) {
        ticket.key_id = 0;
        return decapsulate(datagram, dst);
    }
    // The message of `ticket`, opened into `plain`: records its counter and
    // does what a received data message does; the packet for the device
    // (a part of `plain`), Done for a keep-alive, or an error (its counter
    // arrived meanwhile, or its session is gone).
    virtual Output finish_opened(const DataTicket& ticket, std::span<std::uint8_t> plain) {
        (void)ticket;
        (void)plain;
        return {Output::Kind::Err, Error::InvalidPacket, {}};
    }
    // Time since the last completed handshake, or nullopt when there was none.
    virtual std::optional<std::chrono::nanoseconds> time_since_last_handshake() const = 0;
};

}  // namespace qirv::wireguard
