#pragma once
// Module shadowsocks: the Shadowsocks AEAD protocol (target addresses,
// framing, key derivation) and its TCP and UDP client over asio. Only core,
// text, crypto, libgcrypt and platform (for OS error texts); it knows nothing
// of TUN devices, the netstack or the engine that drives it.
//
// The Shadowsocks AEAD client over asio: TCP flows and a UDP association
// through one server. The framing lives in codec.h; this layer only moves
// bytes.
//
//     auto server = make_server_params(ip, 8388, "aes-256-gcm", password);
//     auto s = co_await TcpStream::connect(ex, *server, Target::address(dst, 443), prepare);
//     co_await s->write(request);              // plaintext in
//     auto n = co_await s->read_some(buffer);   // plaintext out; 0 = the server closed
//
// A stream or relay is used from one strand: one read and one write (one
// receive and any number of sends) may be pending at once. In coroutines,
// build a Target or PrepareSocket argument in its own statement (GCC 12).

#include "core/result.h"
#include "shadowsocks/address.h"
#include "shadowsocks/crypto.h"
#include "text/ip.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::shadowsocks {

struct ServerParams {
    text::IpAddress ip;
    std::uint16_t port = 0;
    Method method = Method::aes_256_gcm;
    std::vector<std::uint8_t> key;  // the master key; never logged, wiped with its holder

    ServerParams() = default;
    ServerParams(const ServerParams&) = default;
    ServerParams(ServerParams&&) noexcept = default;
    ServerParams& operator=(const ServerParams&);
    ServerParams& operator=(ServerParams&&) noexcept;
    ~ServerParams();

    asio::ip::tcp::endpoint tcp_endpoint() const;
    asio::ip::udp::endpoint udp_endpoint() const;
};

// The master key from the password. Fails with "unsupported Shadowsocks
// method '{}'" for any method but the three AEAD ones.
Result<ServerParams> make_server_params(text::IpAddress ip, std::uint16_t port, std::string_view method,
                                        std::string_view password);

// A socket's OS handle: int on Linux, SOCKET on Windows (where asio wraps it
// in a different class per protocol, each convertible to this).
using NativeSocket = asio::detail::socket_type;
// Runs on every socket to the server after it is opened and before it
// connects, to keep it out of the tunnel (SO_MARK, bind to a device). A
// failure stops the connect with its text.
using PrepareSocket = std::function<Result<void>(NativeSocket)>;

// One TCP flow through the server.
class TcpStream {
public:
    // Connects to the server and sends the salt and the target header,
    // followed by `first_data` in the same write when given (the header is
    // sent at once, so protocols where the remote side speaks first work).
    // Fails with "connect {server}: {os text}" or the hook's text.
    static asio::awaitable<Result<TcpStream>> connect(asio::any_io_executor ex, ServerParams server, Target target,
                                                      PrepareSocket prepare = {},
                                                      std::vector<std::uint8_t> first_data = {});

    TcpStream(TcpStream&&) noexcept;
    TcpStream& operator=(TcpStream&&) noexcept;
    ~TcpStream();

    // Plaintext from the remote side into `out` (not empty); 0 when the
    // server has closed the stream at a chunk boundary. A wrong tag (wrong
    // password, altered data) or a stream cut inside a chunk fails.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
    // The same without the copy: the plaintext opened so far, valid until
    // the next read; empty when the server has closed the stream.
    asio::awaitable<Result<std::span<const std::uint8_t>>> read_view();
    // Seals and sends all of `in`.
    asio::awaitable<Result<void>> write(std::span<const std::uint8_t> in);
    // The same without the copy, in two steps: seal_in_place seals one chunk
    // where the caller put its plaintext (see TcpEncoder::seal_in_place);
    // send_sealed sends chunks sealed so, in their order.
    std::size_t seal_in_place(std::span<std::uint8_t> frame, std::size_t n);
    asio::awaitable<Result<void>> send_sealed(std::span<const std::uint8_t> chunks);
    // No more writes: the server sees the end of our stream. (ss-server of
    // shadowsocks-libev then ends the other direction too.)
    void shutdown_send();
    // Closes the socket; pending operations end with an error.
    void close();

    // The socket's own address, for logs.
    std::optional<asio::ip::tcp::endpoint> local_endpoint() const;

private:
    struct Impl;
    explicit TcpStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A UDP association: one socket to the server, any number of remotes.
class UdpRelay {
public:
    // Opens and connects the socket (no packet is sent). Fails with the OS
    // text or the hook's text.
    static Result<UdpRelay> open(asio::any_io_executor ex, const ServerParams& server, PrepareSocket prepare = {});

    UdpRelay(UdpRelay&&) noexcept;
    UdpRelay& operator=(UdpRelay&&) noexcept;
    ~UdpRelay();

    // One datagram to `dest` through the server.
    asio::awaitable<Result<void>> send_to(const Target& dest, std::span<const std::uint8_t> payload);
    // The next datagram from the server: the remote that sent it and the
    // payload's size in `out` (cut to out.size()). Datagrams that fail to
    // open are dropped and the wait goes on.
    asio::awaitable<Result<std::pair<Target, std::size_t>>> receive(std::span<std::uint8_t> out);
    void close();

private:
    struct Impl;
    explicit UdpRelay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qirv::shadowsocks
