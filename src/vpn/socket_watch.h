#pragma once
// The sockets of our lookups: c-ares makes its socket calls through ours
// (socket_watch.cpp, over the system's own below), which show
// what each carries to the lookup that drives it, and goes on reading,
// writing and closing them itself; their readiness is watched on
// an executor without their being taken over. Linux: the descriptor in the
// executor's epoll, given back before c-ares closes it; Windows: an event
// object of the watch's own, tied to the socket with WSAEventSelect and
// untied when the watch goes.

#include "text/ip.h"
#include "vpn/resolver.h"

#include <ares.h>

#ifdef _WIN32
// Where writev is missing, c-ares declares the vector it hands its send
// call only in its own sources: a base and a length, as POSIX's.
struct iovec {
    void* iov_base;
    std::size_t iov_len;
};
#else
#include <sys/uio.h>
#endif

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// ---- What a lookup's name servers said, read from its sockets as it goes:
// c-ares (1.18) moves past a name server that refuses or fails a query and
// ends with the last one's status, so what an earlier one said would be
// lost.

// A query of ours: where it went, and its id and question (as
// dns_id_and_question gives them).
struct SentQuery {
    text::SocketAddress to;
    std::string asked;
};

// A DNS message's id and first question (RFC 1035 4.1.1 and 4.1.2, the name
// uncompressed as a query has it and a reply repeats it): its beginning up
// to the question's end; empty when there is none.
std::string_view dns_id_and_question(std::string_view message);

// What `reply`, from `from`, says that c-ares passes by (a server failure,
// a refusal) when it answers one of `sent`; none for a reply that says
// anything else, and for any other message.
std::optional<LookupFailure> passed_by(std::string_view reply, const text::SocketAddress& from,
                                       std::span<const SentQuery> sent);

// The messages of one way of a DNS stream (RFC 1035 4.2.2: each after its
// two-byte length), from the pieces it comes in.
class DnsStream {
public:
    // The messages whose last byte came in `piece`, in order.
    std::vector<std::string> take(std::string_view piece);

private:
    // Less than one message, with its length: at most 2 + 65535 bytes.
    std::string pending_;
};

// One lookup's sockets (the user data of lookup_socket_calls): the queries
// it sent, and the first reply to one of them that c-ares passes by.
class LookupReplies final : public LookupTraffic {
public:
    // What that reply said; none when there was none.
    std::optional<LookupFailure> heard() const { return heard_; }

    void opened(ares_socket_t s, int type) override;
    void connected(ares_socket_t s, const text::SocketAddress& to) override;
    void closing(ares_socket_t s) override;
    void sent(ares_socket_t s, std::string_view data) override;
    void received(ares_socket_t s, std::string_view data, const std::optional<text::SocketAddress>& from) override;

private:
    struct Socket {
        bool stream = false;
        // Its name server, once connected.
        std::optional<text::SocketAddress> server;
        DnsStream out, in;
    };

    void query(const Socket& socket, std::string_view message);
    void reply(std::string_view message, const std::optional<text::SocketAddress>& from);

    // A lookup sends a query per family to each server, once per try.
    static constexpr std::size_t MAX_QUERIES_KEPT = 64;
    std::map<ares_socket_t, Socket> sockets_;
    std::vector<SentQuery> queries_;
    std::optional<LookupFailure> heard_;
};

}  // namespace qirv::vpn

// The system's socket calls under lookup_socket_calls, one set per
// platform (socket_watch_linux.cpp, socket_watch_windows.cpp).
namespace qirv::vpn::system_socket {

// Non-blocking, not inherited by programs we start, and marked as one of
// our lookups' (see lookup_socket_calls); ARES_SOCKET_BAD when it cannot be
// opened.
ares_socket_t open(int family, int type, int protocol);
int close(ares_socket_t s);
ares_ssize_t receive(ares_socket_t s, void* buffer, std::size_t size, int flags, sockaddr* from,
                     ares_socklen_t* from_size);
// What one call sent of `parts`, or -1.
ares_ssize_t send(ares_socket_t s, const iovec* parts, int count);

}  // namespace qirv::vpn::system_socket
