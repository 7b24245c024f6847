/*
 * Blocks the packet loop's own threads in poll() on the device, the socket and an eventfd that
 * ends every wait. Waits report nothing about what woke them, so callers must try their sources
 * again afterwards.
 */
#include "vpn/in_process/wireguard_loop/loop_wait.h"

#include "platform/fd_linux.h"

#include <climits>
#include <cstdint>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qirv::vpn::in_process {
namespace {

class PollWaiter final : public LoopWaiter {
public:
    PollWaiter(int device, int socket, int wake) : device_(device), socket_(socket), wake_(wake) {}

    void wait_readable(bool device, bool socket, std::chrono::steady_clock::time_point deadline) override {
        using namespace std::chrono;
        int timeout = -1;
        if (deadline != steady_clock::time_point::max()) {
            // Rounded up: 0.3 ms left waits 1 ms, where rounding down would give 0 and keep the
            // caller spinning until the deadline.
            const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) return;
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd fds[3] = {{wake_.get(), POLLIN, 0}};
        nfds_t n = 1;
        if (device) fds[n++] = {device_, POLLIN, 0};
        if (socket) fds[n++] = {socket_, POLLIN, 0};
        (void)::poll(fds, n, timeout);
    }

    void wait_writable() override {
        pollfd fds[2] = {{socket_, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
        (void)::poll(fds, 2, -1);
    }

    // The counter is never read back: once woken, every wait ends at once,
    // which is what a stopping loop needs.
    void wake() override {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

private:
    // Borrowed: nothing here closes these two, so the device and the socket must outlive the
    // waiter.
    int device_;
    int socket_;
    platform::Fd wake_;
};

}  // namespace

// Four threads already move the packets; workers only pay where processors
// are left for them.
std::size_t crypto_workers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    // Counted per direction: 8 processors fit the four threads plus 2 x 2 workers, 6 fit four plus
    // 2 x 1. A failed query counts as one processor, so no workers.
    if (cpus >= 8) return 2;
    if (cpus >= 6) return 1;
    return 0;
}

std::unique_ptr<LoopWaiter> make_loop_waiter(const platform::TunDevice& device, const platform::UdpSocket& socket) {
    const int d = device.poll_descriptor();
    const int s = socket.poll_descriptor();
    if (d < 0 || s < 0) return nullptr;
    // Non-blocking, so wake() cannot hang even on a full counter.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    return std::make_unique<PollWaiter>(d, s, wake);
}

}  // namespace qirv::vpn::in_process
