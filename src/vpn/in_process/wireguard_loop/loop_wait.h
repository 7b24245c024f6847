#pragma once
// Waiting for the packet loop's sources on threads of the loop's own.
//
// Where the device and the socket offer descriptors (Linux), the loop runs on
// threads of its own, one per direction reading its source, and each waits
// there with one blocking call: no wait is parked with the runtime. Elsewhere
// (Windows) there is no waiter and the loop waits on the runtime.
#include "platform/tun.h"
#include "platform/udp.h"

#include <chrono>
#include <cstddef>
#include <memory>

namespace qirv::vpn::in_process {

class LoopWaiter {
public:
    virtual ~LoopWaiter() = default;
    // Blocks until the device (when `device`) or the socket (when `socket`)
    // may be readable, wake() was called, or `deadline` has passed. It may
    // also end early. Threads may wait at the same time.
    virtual void wait_readable(bool device, bool socket, std::chrono::steady_clock::time_point deadline) = 0;
    // Blocks until the socket may take a datagram or wake() was called.
    virtual void wait_writable() = 0;
    // Ends the current and every later wait at once; from any thread.
    virtual void wake() = 0;
};

// How many workers per direction seal and open a loop's batches beside its
// four threads: none where the process may use few processors.
std::size_t crypto_workers();

// Null where the platform, or the device and socket given, offer no waiter.
std::unique_ptr<LoopWaiter> make_loop_waiter(const platform::TunDevice& device, const platform::UdpSocket& socket);

}  // namespace qirv::vpn::in_process
