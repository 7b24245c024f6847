#pragma once
// Module netstack: a user-space TCP/IP stack (lwIP) on a TUN device that hands
// each TCP flow and UDP datagram to a handler. Only core, text, runtime and
// platform (the device); lwIP's headers never leave this folder, and it speaks
// no proxy protocol: shadowsocks and the engine sit above it.
//
// A user-space TCP/IP stack on a TUN device (lwIP inside): it terminates the
// TCP connections and takes the UDP datagrams that the system routes into the
// device, whatever their destination, and hands each flow with its original
// destination to a handler, which relays it elsewhere.
//
//     asio::io_context ctx;                       // run by one thread only
//     auto stack = NetStack::start(ctx.get_executor(), device, handlers, {});
//     rt::spawn(ctx.get_executor(), (*stack)->run());
//     ... handlers.tcp(flow): co_await flow->read(buf), co_await flow->write(bytes) ...
//     (*stack)->stop();                           // on the context's thread
//
// Everything here runs on the executor given to start(), which must be a
// context run by a single thread: lwIP is not thread-safe and the flows
// touch it directly. One stack runs in a process at a time.
//
// Memory is bounded by lwIP's pools (the options in lwip_port/lwipopts.h)
// and by Limits: a flow over the limits is refused (TCP reset, UDP dropped),
// and datagrams queue per association only up to a small count.

#include "core/result.h"
#include "platform/tun.h"
#include "text/ip.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qirv::netstack {

using namespace std::chrono_literals;

// The device MTU the stack is built for (lwipopts.h).
std::uint16_t stack_mtu();

// Errors of a flow that has ended.
inline constexpr std::string_view FLOW_RESET = "connection reset";
inline constexpr std::string_view FLOW_CLOSED = "flow closed";

struct Limits {
    std::size_t max_tcp_flows = 1000;
    std::size_t max_udp_flows = 1024;
    // A UDP association with no datagram either way for this long is closed.
    std::chrono::milliseconds udp_idle = 60s;
    // Datagrams from one application endpoint waiting for its relay.
    std::size_t udp_queue = 64;
};

class NetStack;

// One TCP connection from the system, accepted by the stack. Use on the
// stack's thread only.
class TcpFlow {
public:
    virtual ~TcpFlow() = default;
    virtual const text::SocketAddress& source() const = 0;
    // Where the application connected to.
    virtual const text::SocketAddress& destination() const = 0;
    // Bytes the application sent, at most buf.size(); 0 once it has finished
    // sending; FLOW_RESET or FLOW_CLOSED when the connection is gone.
    virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
    // Bytes already received, at most buf.size(), without waiting: 0 when
    // none are (or the flow has ended; read() tells which).
    virtual std::size_t read_now(std::span<std::uint8_t> buf) = 0;
    // Queues all of `data` towards the application, waiting while its
    // window is full.
    virtual asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) = 0;
    // Tells the application that no more data follows (FIN).
    virtual void shutdown_send() = 0;
    // Closes the connection in order (after shutdown_send and the end of
    // read: the last step of a relay).
    virtual void close() = 0;
    // Resets the connection; pending reads and writes end with FLOW_RESET.
    virtual void abort() = 0;
};

// The datagrams of one application endpoint (address and port), to any
// destination. Use on the stack's thread only.
class UdpFlow {
public:
    struct Datagram {
        text::SocketAddress destination;
        std::size_t size = 0;  // copied into the buffer, cut to fit
    };
    virtual ~UdpFlow() = default;
    virtual const text::SocketAddress& source() const = 0;
    // The next datagram the application sent; FLOW_CLOSED once the
    // association has ended (idle, evicted, stopped).
    virtual asio::awaitable<Result<Datagram>> receive(std::span<std::uint8_t> buf) = 0;
    // A datagram to the application, as if from `from`.
    virtual Result<void> send(const text::SocketAddress& from, std::span<const std::uint8_t> payload) = 0;
    virtual void close() = 0;
};

struct Handlers {
    // A new connection, already accepted; the handler starts its relay.
    std::function<void(std::shared_ptr<TcpFlow>)> tcp;
    // A new association: its first datagram is waiting in it.
    std::function<void(std::shared_ptr<UdpFlow>)> udp;
};

class NetStack {
public:
    virtual ~NetStack() = default;

    // Sets the stack up on `device` (whose address is the system's side; the
    // stack answers as `peer`); fails when another stack is running.
    static Result<std::shared_ptr<NetStack>> start(asio::any_io_executor ex, std::shared_ptr<platform::TunDevice> device,
                                                   text::IpAddress peer, Handlers handlers, Limits limits = {});

    // Moves packets between the device and the stack until stop() or a
    // device failure (its error).
    virtual asio::awaitable<Result<void>> run() = 0;
    // Resets every connection, ends every association and the run loop, and
    // releases the stack for the next one. On the stack's thread.
    virtual void stop() = 0;

    virtual std::size_t tcp_flows() const = 0;
    virtual std::size_t udp_flows() const = 0;
};

}  // namespace qirv::netstack
