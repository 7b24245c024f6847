/*
 * Carries TCP flows and UDP datagrams through a Shadowsocks server, sealing what goes out and
 * opening what comes in. A TCP flow begins with connect, which sends the target's header ahead of
 * the data; afterwards write, or seal_in_place followed by send_sealed, sends more, while
 * read_some and read_view draw on one buffer of opened bytes. On the UDP side every datagram is
 * sealed separately with its destination, and incoming ones that do not open are dropped. Each
 * object keeps its socket, codecs and buffers in a heap-allocated Impl, so moving the object
 * leaves them in place.
 */
#include "shadowsocks/client.h"

#include "core/log.h"
#include "crypto/wipe.h"
#include "platform/io_error.h"
#include "shadowsocks/codec.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qirv::shadowsocks {
namespace {

const log::Target log{"qirv_lib::shadowsocks"};

constexpr std::size_t READ_BUFFER = 64 * 1024;
constexpr std::size_t MAX_DATAGRAM = 65535;

asio::ip::address to_asio(const text::IpAddress& ip) {
    if (ip.is_v4()) return asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
    return asio::ip::address_v6(b);
}

// The hook gets the native handle after the open and before the callers connect, so it can still
// set options that affect the connection. An empty hook is skipped.
template <class Socket, class Protocol>
Result<void> open_socket(Socket& socket, Protocol protocol, const PrepareSocket& prepare) {
    std::error_code ec;
    socket.open(protocol, ec);
    if (ec) return err(fmt::format("socket: {}", platform::io_error_text(ec)));
    if (prepare) QIRV_TRY_VOID(prepare(static_cast<NativeSocket>(socket.native_handle())));
    return ok();
}

}  // namespace

// The old key is wiped before the assignment can free or reuse its storage. Without the
// self-check, the wipe would destroy the very key about to be copied.
ServerParams& ServerParams::operator=(const ServerParams& o) {
    if (this != &o) {
        crypto::wipe(key.data(), key.size());
        ip = o.ip;
        port = o.port;
        method = o.method;
        key = o.key;
    }
    return *this;
}

// Wipes the old key as the copy does. The source's key is cleared explicitly, because a move alone
// does not promise to leave it empty.
ServerParams& ServerParams::operator=(ServerParams&& o) noexcept {
    if (this != &o) {
        crypto::wipe(key.data(), key.size());
        ip = o.ip;
        port = o.port;
        method = o.method;
        key = std::move(o.key);
        o.key.clear();
    }
    return *this;
}

ServerParams::~ServerParams() { crypto::wipe(key.data(), key.size()); }

asio::ip::tcp::endpoint ServerParams::tcp_endpoint() const { return {to_asio(ip), port}; }
asio::ip::udp::endpoint ServerParams::udp_endpoint() const { return {to_asio(ip), port}; }

// The method is resolved first because it fixes the key length the password is stretched to; an
// unknown name fails before any key is derived.
Result<ServerParams> make_server_params(text::IpAddress ip, std::uint16_t port, std::string_view method,
                                        std::string_view password) {
    const auto m = parse_method(method);
    if (!m) return err(fmt::format("unsupported Shadowsocks method '{}'", method));
    ServerParams p;
    p.ip = ip;
    p.port = port;
    p.method = *m;
    p.key = master_key(password, key_size(*m));
    return p;
}

// --- TCP ---

struct TcpStream::Impl {
    Impl(asio::any_io_executor ex, const ServerParams& server)
        : socket(ex), encoder(server.method, server.key), decoder(server.method, server.key) {}

    asio::ip::tcp::socket socket;
    TcpEncoder encoder;
    TcpDecoder decoder;
    std::vector<std::uint8_t> wire_out;
    std::vector<std::uint8_t> wire_in = std::vector<std::uint8_t>(READ_BUFFER);
    std::vector<std::uint8_t> plain;  // opened, not yet read
    // Bytes of `plain` from this offset on are unread; when it equals plain.size(), nothing is
    // left and the next read goes to the socket.
    std::size_t plain_pos = 0;
};

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

// Until the stream is returned, the coroutine owns the Impl, so an early error return also closes
// the socket. The server and target are taken by value because they are used after suspensions.
asio::awaitable<Result<TcpStream>> TcpStream::connect(asio::any_io_executor ex, ServerParams server, Target target,
                                                      PrepareSocket prepare, std::vector<std::uint8_t> first_data) {
    // A target that cannot be written fails before anything goes out.
    std::array<std::uint8_t, MAX_ADDRESS_SIZE> header;
    auto header_size = write_address(target, header);
    if (!header_size) co_return std::move(header_size).error();
    auto impl = std::make_unique<Impl>(ex, server);
    const auto endpoint = server.tcp_endpoint();
    const std::string where = text::SocketAddress{server.ip, server.port}.to_string();
    if (auto r = open_socket(impl->socket, endpoint.protocol(), prepare); !r)
        co_return r.error().prefixed(fmt::format("connect {}: ", where));
    std::error_code ec;
    co_await impl->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(fmt::format("connect {}: {}", where, platform::io_error_text(ec)));
    // A failure here does not end the connection: ec is not checked and the write below overwrites
    // it.
    impl->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // Salt, the header as its own chunk, then the first data.

    impl->encoder.seal(std::span<const std::uint8_t>(header.data(), *header_size), impl->wire_out);
    // Goes into the same buffer as the header, so both leave in one write.
    impl->encoder.seal(first_data, impl->wire_out);
    co_await asio::async_write(impl->socket, asio::buffer(impl->wire_out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(fmt::format("send to {}: {}", where, platform::io_error_text(ec)));
    log.debug("tcp flow to {} through {}", target.to_string(), where);
    co_return TcpStream(std::move(impl));
}

// Copies from the opened bytes and refills them through read_view only when they are used up. With
// 10 bytes opened and a 4-byte buffer, successive calls return 4, 4 and 2, and the one after that
// waits for the socket.
asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> out) {
    Impl& s = *impl_;
    // Zero is the end of the stream; an empty buffer could not tell.
    if (out.empty()) co_return err("read_some: empty buffer");
    if (s.plain_pos == s.plain.size()) {
        auto got = co_await read_view();
        if (!got) co_return std::move(got).error();
        if (got->empty()) co_return std::size_t{0};
        s.plain_pos = 0;  // read_view gave all of it; this reader takes it piecewise
    }
    const std::size_t n = std::min(out.size(), s.plain.size() - s.plain_pos);
    std::memcpy(out.data(), s.plain.data() + s.plain_pos, n);
    s.plain_pos += n;
    co_return n;
}

// Hands out all unread bytes at once without copying. The view points into `plain`, so it holds
// only until the next read that has to refill the buffer. An empty view means the end of the
// stream.
asio::awaitable<Result<std::span<const std::uint8_t>>> TcpStream::read_view() {
    Impl& s = *impl_;
    while (s.plain_pos == s.plain.size()) {
        s.plain.clear();
        s.plain_pos = 0;
        std::error_code ec;
        const std::size_t n = co_await s.socket.async_read_some(asio::buffer(s.wire_in),
                                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            // The decoder decides whether the stream may end at this point; its error is returned
            // in place of a normal end.
            if (auto r = s.decoder.finish(); !r) co_return std::move(r).error();
            co_return std::span<const std::uint8_t>();
        }
        if (ec) co_return err(fmt::format("receive: {}", platform::io_error_text(ec)));
        // Received bytes may not complete a chunk; `plain` then stays empty and the loop reads on,
        // so that no empty view is mistaken for the end.
        if (auto r = s.decoder.decode(std::span(s.wire_in.data(), n), s.plain); !r) co_return std::move(r).error();
    }
    // If read_some took 4 of 10 opened bytes, the view covers the other 6. They count as read from
    // now on.
    const auto view = std::span<const std::uint8_t>(s.plain).subspan(s.plain_pos);
    s.plain_pos = s.plain.size();
    co_return view;
}

// The sealed bytes stay in wire_out until the socket has taken them, and the next call clears it,
// so a write must be awaited before another starts.
asio::awaitable<Result<void>> TcpStream::write(std::span<const std::uint8_t> in) {
    Impl& s = *impl_;
    s.wire_out.clear();
    s.encoder.seal(in, s.wire_out);
    std::error_code ec;
    co_await asio::async_write(s.socket, asio::buffer(s.wire_out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(fmt::format("send: {}", platform::io_error_text(ec)));
    co_return ok();
}

// Uses the same encoder as write(). Shadowsocks numbers the chunks of a stream through their
// nonces, so frames must be sent in the order they were sealed.
std::size_t TcpStream::seal_in_place(std::span<std::uint8_t> frame, std::size_t n) {
    return impl_->encoder.seal_in_place(frame, n);
}

// Sends the bytes as they are, from the caller's memory, which must stay valid and unchanged until
// this completes.
asio::awaitable<Result<void>> TcpStream::send_sealed(std::span<const std::uint8_t> chunks) {
    std::error_code ec;
    co_await asio::async_write(impl_->socket, asio::buffer(chunks.data(), chunks.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(fmt::format("send: {}", platform::io_error_text(ec)));
    co_return ok();
}

// Ends the sending direction only; the server's remaining data can still be read.
void TcpStream::shutdown_send() {
    std::error_code ignored;
    impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// A read or write still pending completes with operation_aborted, which its caller sees as an
// error result.
void TcpStream::close() {
    std::error_code ignored;
    impl_->socket.close(ignored);
}

std::optional<asio::ip::tcp::endpoint> TcpStream::local_endpoint() const {
    std::error_code ec;
    auto e = impl_->socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return e;
}

// --- UDP ---

struct UdpRelay::Impl {
    Impl(asio::any_io_executor ex, const ServerParams& server)
        : socket(ex), send_codec(server.method, server.key), receive_codec(server.method, server.key) {}

    asio::ip::udp::socket socket;
    UdpCodec send_codec;
    UdpCodec receive_codec;
    std::vector<std::uint8_t> send_buffer = std::vector<std::uint8_t>(MAX_DATAGRAM);
    // True while a send waiting on the socket is using send_buffer.
    bool sending = false;
    std::vector<std::uint8_t> receive_buffer = std::vector<std::uint8_t>(MAX_DATAGRAM);
};

UdpRelay::UdpRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpRelay::UdpRelay(UdpRelay&&) noexcept = default;
UdpRelay& UdpRelay::operator=(UdpRelay&&) noexcept = default;
UdpRelay::~UdpRelay() = default;

Result<UdpRelay> UdpRelay::open(asio::any_io_executor ex, const ServerParams& server, PrepareSocket prepare) {
    auto impl = std::make_unique<Impl>(ex, server);
    const auto endpoint = server.udp_endpoint();
    QIRV_TRY_VOID(open_socket(impl->socket, endpoint.protocol(), prepare));
    std::error_code ec;
    // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other addresses
    // are filtered out and sends need no endpoint.
    impl->socket.connect(endpoint, ec);
    if (ec) return err(fmt::format("udp {}: {}", text::SocketAddress{server.ip, server.port}.to_string(), platform::io_error_text(ec)));
    return UdpRelay(std::move(impl));
}

asio::awaitable<Result<void>> UdpRelay::send_to(const Target& dest, std::span<const std::uint8_t> payload) {
    Impl& s = *impl_;
    // A second send while one waits on the socket gets a buffer of its own.
    std::vector<std::uint8_t> own;
    std::span<std::uint8_t> buffer = s.send_buffer;
    // Nothing suspends between this test and setting the flag, so sends sharing one strand cannot
    // both take the shared buffer.
    const bool shared = !s.sending;
    if (!shared) {
        own.resize(MAX_DATAGRAM);
        buffer = own;
    }
    auto sealed = s.send_codec.seal(dest, payload, buffer);
    if (!sealed) co_return std::move(sealed).error();
    // Set only once sealing has succeeded, so the error return above leaves the buffer free.
    if (shared) s.sending = true;
    std::error_code ec;
    co_await s.socket.async_send(asio::buffer(buffer.data(), *sealed), asio::redirect_error(asio::use_awaitable, ec));
    // Cleared before ec is examined, so that a failed send releases the buffer too.
    if (shared) s.sending = false;
    if (ec) co_return err(fmt::format("udp send: {}", platform::io_error_text(ec)));
    co_return ok();
}

// Waits for the next datagram that opens, and returns its source with the number of payload bytes
// copied.
asio::awaitable<Result<std::pair<Target, std::size_t>>> UdpRelay::receive(std::span<std::uint8_t> out) {
    Impl& s = *impl_;
    while (true) {
        std::error_code ec;
        const std::size_t n = co_await s.socket.async_receive(asio::buffer(s.receive_buffer),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        // An ICMP error from an earlier send is no reason to end the association.
        if (ec == asio::error::connection_refused) continue;
        // Other errors end the wait, including the operation_aborted that close() causes.
        if (ec) co_return err(fmt::format("udp receive: {}", platform::io_error_text(ec)));
        auto opened = s.receive_codec.open(std::span(s.receive_buffer.data(), n));
        if (!opened) {
            log.debug("udp: dropped a datagram from the server: {}", opened.error().message);
            continue;
        }
        // A payload larger than `out` is cut: 1500 bytes into a 1400-byte buffer yield 1400, and
        // the rest is dropped.
        const std::size_t len = std::min(out.size(), opened->payload.size());
        std::memcpy(out.data(), opened->payload.data(), len);
        co_return std::pair{std::move(opened->source), len};
    }
}

void UdpRelay::close() {
    std::error_code ignored;
    impl_->socket.close(ignored);
}

}  // namespace qirv::shadowsocks
