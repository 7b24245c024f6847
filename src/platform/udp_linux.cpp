#include "platform/fd_linux.h"
#include "platform/files.h"
#include "platform/udp.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

namespace qirv::platform {
namespace {

class LinuxUdpSocket final : public UdpSocket {
public:
    LinuxUdpSocket(const asio::any_io_executor& ex, int fd) : ex_(ex), fd_(fd) {}

    asio::ip::udp::endpoint local_endpoint() const override {
        asio::ip::udp::endpoint ep;
        socklen_t len = static_cast<socklen_t>(ep.capacity());
        if (::getsockname(fd_.get(), ep.data(), &len) == 0) ep.resize(len);
        return ep;
    }

    Result<std::optional<Received>> try_receive_from(std::span<std::uint8_t> buf,
                                                     asio::ip::udp::endpoint& from) override {
        for (;;) {
            socklen_t len = static_cast<socklen_t>(from.capacity());
            const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, from.data(), &len);
            if (n >= 0) {
                from.resize(len);
                return std::optional<Received>(Received{static_cast<std::size_t>(n), false});
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>();
            return err(os_error_text(errno));
        }
    }

    Result<std::optional<std::size_t>> try_send_to(std::span<const std::uint8_t> data,
                                                   const asio::ip::udp::endpoint& to) override {
        for (;;) {
            const ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), 0, to.data(), to.size());
            if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
            return err(os_error_text(errno));
        }
    }

    asio::awaitable<void> wait_readable() override {
        return wait_on_duplicate(ex_, fd_.get(), asio::posix::descriptor_base::wait_read);
    }
    asio::awaitable<void> wait_writable() override {
        return wait_on_duplicate(ex_, fd_.get(), asio::posix::descriptor_base::wait_write);
    }

private:
    asio::any_io_executor ex_;
    Fd fd_;
};

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const asio::any_io_executor& ex,
                                                   const asio::ip::udp::endpoint& local) {
    Fd fd(::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return err("udp bind: " + os_error_text(errno));
    if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
        return err("udp bind: " + os_error_text(errno));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return err(os_error_text(errno));
    // Unconnected sockets on Linux report no ICMP errors: nothing to switch off.
    return std::shared_ptr<UdpSocket>(std::make_shared<LinuxUdpSocket>(ex, fd.release()));
}

}  // namespace qirv::platform
