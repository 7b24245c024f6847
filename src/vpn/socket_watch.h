#pragma once
// The sockets of our lookups: c-ares makes its socket calls through ours
// (socket_watch.cpp, over the system's own in system_socket.h), which show
// what each carries to the lookup that drives it, and goes on reading,
// writing and closing them itself; their readiness is watched on
// an executor without their being taken over. Linux: the descriptor in the
// executor's epoll, given back before c-ares closes it; Windows: an event
// object of the watch's own, tied to the socket with WSAEventSelect and
// untied when the watch goes.

#include "text/ip.h"

#include <ares.h>

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qirv::vpn {

// What a lookup's sockets carry, shown to the lookup (the user data of
// lookup_socket_calls).
class LookupTraffic {
public:
    // `type`: SOCK_DGRAM or SOCK_STREAM.
    virtual void opened(ares_socket_t s, int type) = 0;
    // Where c-ares connects `s`: its name server.
    virtual void connected(ares_socket_t s, const text::SocketAddress& to) = 0;
    virtual void closing(ares_socket_t s) = 0;
    // What one call sent or received: on a datagram socket, one message;
    // on a stream, the next bytes of it. `from`: where a datagram came from
    // (c-ares asks a stream for none).
    virtual void sent(ares_socket_t s, std::string_view data) = 0;
    virtual void received(ares_socket_t s, std::string_view data, const std::optional<text::SocketAddress>& from) = 0;

protected:
    ~LookupTraffic() = default;
};

// The IPv4 or IPv6 address and port in `a` (`size` bytes of it); none for
// another family.
std::optional<text::SocketAddress> socket_address_of(const sockaddr* a, std::size_t size);

// The socket calls c-ares makes for a lookup (ares_set_socket_functions,
// with the lookup's LookupTraffic as user data): the system's own, each
// socket non-blocking, not inherited by programs we start, and marked as
// one of our lookups' before it connects (Linux: LOOKUP_SOCKET_MARK; needs
// CAP_NET_ADMIN, and a socket that cannot be marked goes out as any other
// program's would; Windows: nothing, the lockdown admits the program
// itself).
const ares_socket_functions& lookup_socket_calls();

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
