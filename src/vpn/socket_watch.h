#pragma once
// The sockets c-ares opens and goes on reading, writing and closing itself:
// their mark, and their readiness, watched on an executor without being
// taken over. Linux: the descriptor in the executor's epoll, given back
// before c-ares closes it; Windows: an event object of the watch's own, tied
// to the socket with WSAEventSelect and untied when the watch goes.

#include <ares.h>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace qirv::vpn {

// Marks a socket c-ares has opened, before it connects, as one of our
// lookups' (Linux: LOOKUP_SOCKET_MARK; nothing on Windows, where the
// lockdown admits the program itself). Never fails the lookup: a socket
// that cannot be marked goes out as any other program's would.
void mark_lookup_socket(ares_socket_t s);

struct Readiness {
    bool read = false;
    bool write = false;
};

class SocketWatch {
public:
    // Null when the system cannot watch `s`. `wake` is called, from any
    // thread, when a wait armed by want() has ended.
    static std::unique_ptr<SocketWatch> start(const asio::any_io_executor& ex, ares_socket_t s,
                                              std::function<void()> wake);
    virtual ~SocketWatch() = default;

    // Waits for what is wanted and not already waited for; false when the
    // socket can no longer be watched.
    [[nodiscard]] virtual bool want(Readiness wanted) = 0;
    // After a wake: what the socket became ready for since the last call (a
    // failed socket is ready for both); a wait that ended may be armed again.
    virtual Readiness take() = 0;
};

}  // namespace qirv::vpn
