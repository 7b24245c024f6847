/*
 * Implements the socket with direct system calls on a non-blocking descriptor, which bind()
 * creates, configures and hands to the socket object. Single receives use recvfrom until joining
 * is switched on; from then on they go through the batch receive, which reads the control message
 * carrying the segment size. Sends of several datagrams try kernel segmentation first and fall
 * back to sendmmsg, for good once the kernel has refused. The send and receive calls repeat on
 * EINTR and turn EAGAIN into the empty answer instead of an error.
 */
#include "platform/fd_linux.h"
#include "platform/files.h"
#include "platform/udp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace qirv::platform {
namespace {

class LinuxUdpSocket final : public UdpSocket {
public:
    LinuxUdpSocket(const asio::any_io_executor& ex, int fd) : ex_(ex), fd_(fd) {}

    asio::ip::udp::endpoint local_endpoint() const override {
        asio::ip::udp::endpoint ep;
        // The capacity goes in and the real address length comes back, which resize() then
        // applies. If the call fails, the caller gets a default endpoint.
        socklen_t len = static_cast<socklen_t>(ep.capacity());
        if (::getsockname(fd_.get(), ep.data(), &len) == 0) ep.resize(len);
        return ep;
    }

    Result<std::optional<Received>> try_receive_from(std::span<std::uint8_t> buf,
                                                     asio::ip::udp::endpoint& from) override {
        if (joining_) {
            // The segment size comes with the datagram.
            Slot slot{buf, {}, {}};
            // One slot takes one message, which may itself hold several joined datagrams. The
            // caller's `from` is written only when something arrived.
            QIRV_TRY(auto n, try_receive_many(std::span(&slot, 1)));
            if (n == 0) return std::optional<Received>();
            from = slot.from;
            return std::optional<Received>(slot.got);
        }
        for (;;) {
            // Set anew on each try, because recvfrom uses len both for the room offered and for
            // the address length it found.
            socklen_t len = static_cast<socklen_t>(from.capacity());
            const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, from.data(), &len);
            // 0 is an empty datagram, not "nothing queued"; that case comes as EAGAIN below.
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

    Result<std::size_t> try_receive_many(std::span<Slot> slots) override {
        // Slots past the 64th stay untouched in this call; the caller sees from the returned count
        // how many were filled.
        const std::size_t n = std::min(slots.size(), MAX_MESSAGES);
        // Zeroed, so that without joining msg_control stays null and the kernel writes no control
        // data.
        std::array<mmsghdr, MAX_MESSAGES> msgs{};
        std::array<iovec, MAX_MESSAGES> iovs{};
        // Room for the segment size of joined datagrams.
        std::array<Control, MAX_MESSAGES> controls;
        for (std::size_t i = 0; i < n; ++i) {
            iovs[i] = {slots[i].buf.data(), slots[i].buf.size()};
            msgs[i].msg_hdr.msg_name = slots[i].from.data();
            msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].from.capacity());
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            // Without this room the kernel could not pass on the segment size, and joined
            // datagrams would look like one long one.
            if (joining_) {
                msgs[i].msg_hdr.msg_control = controls[i].bytes;
                msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
            }
        }
        for (;;) {
            // If a message fails after others have arrived, the call still returns the number that
            // arrived, so an error here means that no slot was filled.
            const int got = ::recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
            if (got >= 0) {
                for (int i = 0; i < got; ++i) {
                    slots[i].from.resize(msgs[i].msg_hdr.msg_namelen);
                    // Linux cuts a datagram longer than the buffer and says so in the flags.
                    slots[i].got = {msgs[i].msg_len, (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0, 0};
                    if (joining_) slots[i].got.segment = joined_segment(msgs[i].msg_hdr, msgs[i].msg_len);
                }
                return static_cast<std::size_t>(got);
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
            return err(os_error_text(errno));
        }
    }

    // Picks one of three ways: a plain send for a single datagram, one segmented sendmsg when the
    // data fits its limits, otherwise one sendmmsg with a message per datagram. The last may take
    // only part of the data, and the caller goes on from the returned count.
    Result<std::size_t> try_send_segments(std::span<const std::uint8_t> data, std::size_t segment,
                                          const asio::ip::udp::endpoint& to) override {
        if (data.size() <= segment) {
            QIRV_TRY(auto sent, try_send_to(data, to));
            return sent ? data.size() : 0;
        }
        // Both limits must hold. Segments of 500 bytes are bound by the count, 64 * 500 = 32000
        // bytes; with segments of 1200 the count would allow 76800, so the limit of 65000 bytes
        // decides.
        if (segmentation_ && data.size() <= MAX_SEGMENTED_BYTES && data.size() <= segment * MAX_SEGMENTS) {
            // One pass through the stack for all of them; the kernel cuts them apart.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
            // iovec has no const form; sendmsg only reads through the pointer.
            iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
            msghdr msg{};
            msg.msg_name = const_cast<sockaddr*>(to.data());
            msg.msg_namelen = static_cast<socklen_t>(to.size());
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            // CMSG_LEN counts the header and the two bytes of value, while msg_controllen above
            // covers the padding of CMSG_SPACE as well.
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            // Cannot overflow: here the segment is smaller than data.size(), which is at most
            // 65000.
            const auto size = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
            for (;;) {
                const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT);
                // A datagram send is taken whole or not at all, so success covers all of `data`.
                if (n >= 0) return data.size();
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
                // Kernels and routes without segmentation: one message per
                // datagram from now on.
                if (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
                    // Holds for every later send of this socket, whatever its destination. The
                    // break leaves only the retry loop: nothing was taken yet, so the same data
                    // goes out through sendmmsg below.
                    segmentation_ = false;
                    break;
                }
                return err(os_error_text(errno));
            }
        }
        std::array<mmsghdr, MAX_MESSAGES> msgs{};
        std::array<iovec, MAX_MESSAGES> iovs{};
        std::size_t count = 0;
        // Stops at 64 messages: of 100 segments of 1200 bytes, one call takes at most the first 64
        // and returns 76800.
        for (std::size_t at = 0; at < data.size() && count < MAX_MESSAGES; at += segment, ++count) {
            iovs[count] = {const_cast<std::uint8_t*>(data.data()) + at, std::min(segment, data.size() - at)};
            msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            msgs[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            msgs[count].msg_hdr.msg_iov = &iovs[count];
            msgs[count].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            const int n = ::sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
            // The last datagram may be short, hence the min. For 3000 bytes in segments of 1200,
            // two messages sent give 2400, and all three give min(3000, 3600) = 3000.
            if (n >= 0) return std::min(data.size(), static_cast<std::size_t>(n) * segment);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
            return err(os_error_text(errno));
        }
    }

    bool receive_segments() override {
        const int on = 1;
        // Asks the kernel only until it has agreed once. The flag must follow the option, as it
        // makes both receive calls supply control room and read the segment size.
        if (!joining_ && ::setsockopt(fd_.get(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0) joining_ = true;
        return joining_;
    }

    asio::awaitable<void> wait_readable() override {
        return wait_on_duplicate(ex_, fd_.get(), asio::posix::descriptor_base::wait_read);
    }
    int poll_descriptor() const override { return fd_.get(); }
    asio::awaitable<void> wait_writable() override {
        return wait_on_duplicate(ex_, fd_.get(), asio::posix::descriptor_base::wait_write);
    }

private:
    struct Control {
        // The CMSG macros read a cmsghdr in place, so the bytes need its alignment. The kernel
        // reports the segment size as an int, although a send passes it as 16 bits.
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };

    // The segment size the system gave a joined receive of `size` bytes; 0
    // for a single datagram.
    static std::size_t joined_segment(const msghdr& msg, std::size_t size) {
        // The CMSG macros want a non-const header; nothing is written through it.
        auto* m = const_cast<msghdr*>(&msg);
        for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            // A segment as long as the whole receive means a single datagram: 1200 of 1200 bytes
            // gives 0, while 3000 bytes with a segment of 1200 gives 1200, that is 1200, 1200 and
            // 600.
            return segment > 0 && std::size_t(segment) < size ? std::size_t(segment) : 0;
        }
        return 0;
    }

    // Messages per recvmmsg/sendmmsg call; a segmented send carries at most
    // 64 datagrams and 64 KiB.
    static constexpr std::size_t MAX_MESSAGES = 64;
    static constexpr std::size_t MAX_SEGMENTS = 64;
    // Below 65535, the most a 16-bit IP length can express, so that the headers still fit.
    static constexpr std::size_t MAX_SEGMENTED_BYTES = 65000;

    asio::any_io_executor ex_;
    Fd fd_;
    bool segmentation_ = true;
    bool joining_ = false;  // UDP_GRO is on
};

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const asio::any_io_executor& ex,
                                                   const asio::ip::udp::endpoint& local) {
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process executes.
    Fd fd(::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return err("udp bind: " + os_error_text(errno));
    if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
        return err("udp bind: " + os_error_text(errno));
    // The flags are read first so that O_NONBLOCK is added to those already set. recvfrom and
    // sendto above pass no MSG_DONTWAIT and would block without it.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return err(os_error_text(errno));
    // Best effort: the forced sizes pass the system's cap and need the
    // privilege the daemon has; without it the cap applies.
    const int size = RECEIVE_BUFFER_BYTES;
    // Neither result can fail the bind; the socket then works with whatever size it has.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Unconnected sockets on Linux report no ICMP errors: nothing to switch off.
    return std::shared_ptr<UdpSocket>(std::make_shared<LinuxUdpSocket>(ex, fd.release()));
}

}  // namespace qirv::platform
