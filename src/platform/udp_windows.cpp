/*
 * Implements the socket on asio's UDP socket in non-blocking mode, so that a receive or send
 * returns at once and its error code decides between success, nothing ready and failure. The batch
 * calls are not overridden here: the base class serves them one datagram at a time through these
 * single calls. bind() opens, binds and configures the socket before moving it into the object.
 */
#include "platform/files.h"
#include "platform/udp.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <winsock2.h>
#include <mswsock.h>

namespace qirv::platform {
namespace {

// Only codes of the system category are OS error numbers that os_error_text can look up; others
// bring their own message.
std::string socket_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return os_error_text(ec.value());
    return ec.message();
}

bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

class WindowsUdpSocket final : public UdpSocket {
public:
    explicit WindowsUdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

    asio::ip::udp::endpoint local_endpoint() const override {
        std::error_code ec;
        // The error is dropped: on failure asio returns a default endpoint.
        return socket_.local_endpoint(ec);
    }

    Result<std::optional<Received>> try_receive_from(std::span<std::uint8_t> buf,
                                                     asio::ip::udp::endpoint& from) override {
        std::error_code ec;
        // asio returns 0 bytes whenever ec is set, so the case of a cut datagram below answers
        // with buf.size(), the buffer being full then.
        const std::size_t n = socket_.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
        if (!ec) return std::optional<Received>(Received{n, false});
        if (would_block(ec)) return std::optional<Received>();
        // WSAEMSGSIZE: the datagram did not fit and was cut.
        if (ec == asio::error::message_size) return std::optional<Received>(Received{buf.size(), true});
        return err(socket_error_text(ec));
    }

    Result<std::optional<std::size_t>> try_send_to(std::span<const std::uint8_t> data,
                                                   const asio::ip::udp::endpoint& to) override {
        std::error_code ec;
        const std::size_t n = socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
        if (!ec) return std::optional<std::size_t>(n);
        if (would_block(ec)) return std::optional<std::size_t>();
        return err(socket_error_text(ec));
    }

    // as_tuple delivers the error as part of the result, which is discarded, so a cancelled or
    // failed wait ends normally. The caller learns the socket's state from its next receive or
    // send.
    asio::awaitable<void> wait_readable() override {
        (void)co_await socket_.async_wait(asio::socket_base::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
    }
    asio::awaitable<void> wait_writable() override {
        (void)co_await socket_.async_wait(asio::socket_base::wait_write,
                                          asio::experimental::as_tuple(asio::use_awaitable));
    }

private:
    asio::ip::udp::socket socket_;
};

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const asio::any_io_executor& ex,
                                                   const asio::ip::udp::endpoint& local) {
    asio::ip::udp::socket socket(ex);
    std::error_code ec;
    // Opening registers the socket with the reactor as well.
    socket.open(local.protocol(), ec);
    if (ec) return err("udp bind: " + socket_error_text(ec));
    socket.bind(local, ec);
    if (ec) return err("udp bind: " + socket_error_text(ec));
    // Without this, the try_ calls would wait inside receive_from and send_to.
    socket.non_blocking(true, ec);
    if (ec) return err(socket_error_text(ec));
    // Best effort, as on Linux.
    socket.set_option(asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_BYTES), ec);
    BOOL report = FALSE;
    // WSAIoctl requires this pointer when no overlapped structure is given, though the count is
    // not used.
    DWORD returned = 0;
    // Best effort: without it a stray ICMP message fails one receive.
    (void)::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
                     nullptr, nullptr);
    return std::shared_ptr<UdpSocket>(std::make_shared<WindowsUdpSocket>(std::move(socket)));
}

}  // namespace qirv::platform
