#pragma once
// A file descriptor closed when its holder goes out of scope.

#include "core/result.h"
#include "platform/files.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace qirv::platform {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Hands the descriptor over; this holder no longer closes it.
    int release() { return std::exchange(fd_, -1); }
    // close() reports late write errors on some file systems.
    Result<void> close() {
        if (::close(release()) != 0) return err(os_error_text(errno));
        return ok();
    }

private:
    int fd_ = -1;
};

// Waits until `fd` is ready through a duplicate that the runtime's reactor
// watches for this wait only. The reactor watches edge-triggered: a
// descriptor registered for good would wake it at every packet, though the
// packet loops read and write without waiting. Every ending counts as ready,
// a failure included (the operation that follows reports it), and a
// cancelled wait ends without an exception.
inline asio::awaitable<void> wait_on_duplicate(asio::any_io_executor ex, int fd,
                                               asio::posix::descriptor_base::wait_type what) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) co_return;
    asio::posix::stream_descriptor waiter(ex);
    std::error_code ec;
    waiter.assign(dup, ec);
    if (ec) {
        ::close(dup);
        co_return;
    }
    (void)co_await waiter.async_wait(what, asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace qirv::platform
