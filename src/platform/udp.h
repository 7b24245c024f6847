#pragma once
// The tunnel's UDP socket: bound, non-blocking, read and written without
// waiting, with readiness waits for when nothing is ready.
//
// Linux: the runtime's reactor watches the socket only for the time of a
// wait. It watches edge-triggered, and a socket it watched all the time
// would wake it at every datagram, though the loop receives without waiting.
// Windows: the reactor's completion port only speaks when asked, so the
// socket is registered for good; an ICMP "port unreachable" for an earlier
// datagram is kept from failing the next receive (Windows reports it on
// unconnected sockets, which would end a loop over a peer that merely
// restarted).

#include "core/result.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace qirv::platform {

class UdpSocket {
public:
    struct Received {
        std::size_t size = 0;
        // Larger than the buffer (Windows says so; Linux cuts silently).
        bool truncated = false;
        // Datagrams of one sender joined by the system (receive_segments):
        // each of this many bytes, back to back, the last may be shorter. 0:
        // one datagram.
        std::size_t segment = 0;
    };

    // Room asked for received datagrams: a fast peer's bursts overflow the
    // system's default (about 200 KiB), and every datagram lost there costs
    // the connections inside a retransmission. A limit, not an allocation.
    // (Sending keeps the default: a larger one lets bursts grow past what a
    // slower peer takes.)
    static constexpr int RECEIVE_BUFFER_BYTES = 7 << 20;

    // Fails with "udp bind: {}" (creating, binding or, on Windows, the
    // registration that comes with creating) or the OS's text alone (the
    // switch to non-blocking mode).
    static Result<std::shared_ptr<UdpSocket>> bind(const asio::any_io_executor& ex,
                                                   const asio::ip::udp::endpoint& local);

    virtual ~UdpSocket() = default;
    virtual asio::ip::udp::endpoint local_endpoint() const = 0;

    // Without waiting: nullopt when nothing is queued (receive) or there is
    // no room (send).
    virtual Result<std::optional<Received>> try_receive_from(std::span<std::uint8_t> buf,
                                                             asio::ip::udp::endpoint& from) = 0;
    virtual Result<std::optional<std::size_t>> try_send_to(std::span<const std::uint8_t> data,
                                                           const asio::ip::udp::endpoint& to) = 0;

    // One place a datagram can be received into.
    struct Slot {
        std::span<std::uint8_t> buf;
        asio::ip::udp::endpoint from;
        Received got;
    };
    // Several datagrams without waiting, one per slot, in arrival order: how
    // many arrived, 0 when nothing is queued. An error comes only when no
    // datagram was taken. Linux takes them in one system call; elsewhere one.
    virtual Result<std::size_t> try_receive_many(std::span<Slot> slots);

    // Asks the system to join consecutive datagrams of one sender into one
    // receive (Received::segment says where they part), which saves a pass
    // through the stack per datagram. A receive may then carry up to
    // RECEIVE_SEGMENTS_BYTES: smaller buffers cut what they get. False, and
    // nothing changes, where the system cannot (Linux only).
    static constexpr std::size_t RECEIVE_SEGMENTS_BYTES = 65535;
    virtual bool receive_segments() { return false; }

    // Datagrams of `segment` bytes each (the last may be shorter), back to
    // back in `data`, to `to`, in as few system calls as the system allows.
    // The bytes taken, always whole datagrams; 0 when the socket has no room.
    // After an error the datagrams not yet taken are the caller's to drop.
    virtual Result<std::size_t> try_send_segments(std::span<const std::uint8_t> data, std::size_t segment,
                                                  const asio::ip::udp::endpoint& to);

    // Complete when the socket may be ready (or has failed); they may end
    // early, and a cancelled wait ends without an exception.
    virtual asio::awaitable<void> wait_readable() = 0;
    virtual asio::awaitable<void> wait_writable() = 0;
    // A descriptor that poll() can watch, for a loop that waits on a thread
    // of its own instead of the runtime; -1 where there is none (Windows).
    virtual int poll_descriptor() const { return -1; }
};

}  // namespace qirv::platform
