/*
 * Connects to the daemon's Unix-domain socket and hands it out as a ByteStream once the server's
 * user id has matched the expected one. open connects, asks the kernel for the peer's credentials
 * and compares them before it wraps the socket. A failure on the way returns an error, and the
 * local socket object closes the connection as it is destroyed.
 */
#include "vpn/asio_stream.h"
#include "vpn/daemon.h"

#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace qirv::vpn {

namespace detail {
// No error code marks a departed peer on this platform; the Windows counterpart picks out
// ERROR_BROKEN_PIPE.
bool is_peer_gone(const std::error_code&) { return false; }
}  // namespace detail

namespace {

using Socket = asio::local::stream_protocol::socket;

// The user id of the process at the other end of a connected socket.
Result<std::uint32_t> peer_uid(Socket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the peer's own messages, so the check needs no
    // data exchange.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return err("cannot read the server's credentials: " + platform::os_error_text(errno));
    return static_cast<std::uint32_t>(cred.uid);
}

class SocketConnector final : public DaemonConnector {
public:
    explicit SocketConnector(DaemonPeer peer) : peer_(peer) {}

    asio::awaitable<Result<std::unique_ptr<ByteStream>>> open(std::string name) override {
        auto ex = co_await asio::this_coro::executor;
        Socket socket(ex);
        std::error_code ec;
        asio::local::stream_protocol::endpoint endpoint;
        // Asio's endpoint constructor throws when the path is too long for a socket address;
        // caught here, it becomes an ordinary error result.
        try {
            endpoint = asio::local::stream_protocol::endpoint(name);
        } catch (const std::system_error& e) {
            co_return err(detail::io_error_text(e.code()));
        }
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return err(detail::io_error_text(ec));
        // Nothing is sent to a server that is not the privileged daemon.
        auto got = peer_uid(socket);
        if (!got) co_return std::move(got).error();
        const std::uint32_t uid = *got;
        if (uid != peer_.uid)
            co_return err("the server of " + name + " runs as user id " + std::to_string(uid) + ", not as user id " +
                          std::to_string(peer_.uid) + "; nothing was sent to it");
        co_return std::unique_ptr<ByteStream>(std::make_unique<detail::AsioByteStream<Socket>>(std::move(socket)));
    }

private:
    DaemonPeer peer_;
};

}  // namespace

std::shared_ptr<DaemonConnector> system_daemon_connector(DaemonPeer peer) {
    return std::make_shared<SocketConnector>(peer);
}

}  // namespace qirv::vpn
