#pragma once
// A file descriptor closed when its holder goes out of scope.

#include "core/result.h"
#include "platform/files.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace qirv::platform {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor over; this holder no longer closes it.
    int release() { return std::exchange(fd_, -1); }
    // close() reports late write errors on some file systems.
    Result<void> close() {
        if (::close(release()) != 0) return err(os_error_text(errno));
        return ok();
    }

private:
    int fd_;
};

}  // namespace qirv::platform
