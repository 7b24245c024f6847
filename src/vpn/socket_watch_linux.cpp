/*
 * Opens, marks and uses lookup sockets on Linux, and waits for their readiness through asio's
 * stream_descriptor. A watch borrows the descriptor: start() assigns it and the destructor
 * releases it, so the watch must go before c-ares closes the socket. want() arms at most one wait
 * per direction; the handler sets a flag in Ended and calls wake, and take() collects the flags
 * and lets those directions be armed again.
 */
#include "vpn/socket_watch.h"

#include "vpn/resolver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <system_error>
#include <utility>

namespace qirv::vpn {
namespace {

// Shared by the watch and its pending handlers, so a handler that runs after the watch is gone
// still has somewhere to write.
struct Ended {
    std::atomic<bool> read{false};
    std::atomic<bool> write{false};
};

class EpollWatch final : public SocketWatch {
public:
    EpollWatch(const asio::any_io_executor& ex, std::function<void()> wake) : descriptor_(ex), wake_(std::move(wake)) {}
    // The descriptor is c-ares's: given back, never closed here.
    ~EpollWatch() override { (void)descriptor_.release(); }

    bool assign(int fd) {
        std::error_code ec;
        descriptor_.assign(fd, ec);
        return !ec;
    }

    bool want(Readiness wanted) override {
        // reading_ stays set from arming until take() sees the wait ended, so repeated calls do
        // not pile up waits.
        if (wanted.read && !reading_) {
            reading_ = true;
            arm(asio::posix::descriptor_base::wait_read, &Ended::read);
        }
        if (wanted.write && !writing_) {
            writing_ = true;
            arm(asio::posix::descriptor_base::wait_write, &Ended::write);
        }
        return true;
    }

    Readiness take() override {
        // exchange reads and clears in one step, so a wait ending at the same moment is either
        // returned now or kept for the next call.
        Readiness r{ended_->read.exchange(false), ended_->write.exchange(false)};
        if (r.read) reading_ = false;
        if (r.write) writing_ = false;
        return r;
    }

private:
    void arm(asio::posix::descriptor_base::wait_type type, std::atomic<bool> Ended::*which) {
        // An error (a failed socket) ends the wait too: c-ares then reads or
        // writes and learns of it itself.
        descriptor_.async_wait(type, [ended = ended_, which, wake = wake_](const std::error_code& ec) {
            // Releasing the descriptor cancels pending waits, and those must not wake anyone. A
            // wait that had already ended can still call wake after the watch is gone.
            if (ec == asio::error::operation_aborted) return;
            ((*ended).*which) = true;
            wake();
        });
    }

    asio::posix::stream_descriptor descriptor_;
    std::function<void()> wake_;
    std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
    // Plain bools, touched by want() and take() but not by the handlers: those two must not run at
    // the same time.
    bool reading_ = false;
    bool writing_ = false;
};

}  // namespace

namespace system_socket {

ares_socket_t open(int family, int type, int protocol) {
    // Both flags are set as the socket is created, leaving no moment in which a program started by
    // another thread could inherit it.
    const int s = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (s < 0) return ARES_SOCKET_BAD;
    // Fails with EPERM without CAP_NET_ADMIN (a client's own tests): the
    // lookup goes on unmarked.
    const std::uint32_t mark = LOOKUP_SOCKET_MARK;
    (void)::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    return s;
}

int close(ares_socket_t s) { return ::close(s); }

ares_ssize_t receive(ares_socket_t s, void* buffer, std::size_t size, int flags, sockaddr* from,
                     ares_socklen_t* from_size) {
    return ::recvfrom(s, buffer, size, flags, from, from_size);
}

// writev names no destination, so a datagram socket must be connected first; its parts then leave
// as one datagram.
ares_ssize_t send(ares_socket_t s, const iovec* parts, int count) { return ::writev(s, parts, count); }

}  // namespace system_socket

std::unique_ptr<SocketWatch> SocketWatch::start(const asio::any_io_executor& ex, ares_socket_t s,
                                                std::function<void()> wake) {
    auto watch = std::make_unique<EpollWatch>(ex, std::move(wake));
    // On failure the watch is dropped but `s` stays open, still c-ares's to close.
    if (!watch->assign(s)) return nullptr;
    return watch;
}

}  // namespace qirv::vpn
