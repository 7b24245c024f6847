#include "vpn/in_process/wireguard_loop/loop_wait.h"

namespace qirv::vpn::in_process {

// The loop waits on the runtime, with no threads of its own.
std::size_t crypto_workers() { return 0; }

// Wintun's read event and the socket's completion port do not meet in one
// wait here: the loop waits on the runtime.
std::unique_ptr<LoopWaiter> make_loop_waiter(const platform::TunDevice&, const platform::UdpSocket&) {
    return nullptr;
}

}  // namespace qirv::vpn::in_process
