#include "vpn/socket_watch.h"

#include "vpn/system_socket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace qirv::vpn {
namespace {

LookupTraffic& traffic_of(void* data) { return *static_cast<LookupTraffic*>(data); }

ares_socket_t open_socket(int family, int type, int protocol, void* data) {
    const ares_socket_t s = system_socket::open(family, type, protocol);
    if (s != ARES_SOCKET_BAD) traffic_of(data).opened(s, type);
    return s;
}

int close_socket(ares_socket_t s, void* data) {
    traffic_of(data).closing(s);
    return system_socket::close(s);
}

int connect_socket(ares_socket_t s, const sockaddr* to, ares_socklen_t size, void* data) {
    // ares_socklen_t is signed on Windows.
    if (auto server = socket_address_of(to, static_cast<std::size_t>(size))) traffic_of(data).connected(s, *server);
    return ::connect(s, to, size);
}

ares_ssize_t receive(ares_socket_t s, void* buffer, std::size_t size, int flags, sockaddr* from,
                     ares_socklen_t* from_size, void* data) {
    const ares_ssize_t n = system_socket::receive(s, buffer, size, flags, from, from_size);
    if (n <= 0) return n;
    std::optional<text::SocketAddress> source;
    if (from && from_size) source = socket_address_of(from, static_cast<std::size_t>(*from_size));
    traffic_of(data).received(s, std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(n)),
                              source);
    return n;
}

// The first `size` bytes of `parts`, in one piece.
std::string gathered(const iovec* parts, int count, std::size_t size) {
    std::string out;
    for (int i = 0; i < count && out.size() < size; ++i)
        out.append(static_cast<const char*>(parts[i].iov_base), std::min(parts[i].iov_len, size - out.size()));
    return out;
}

ares_ssize_t send_vector(ares_socket_t s, const iovec* parts, int count, void* data) {
    // Told after the call, and only what went: on a stream, c-ares sends
    // the rest again later.
    const ares_ssize_t n = system_socket::send(s, parts, count);
    if (n > 0) traffic_of(data).sent(s, gathered(parts, count, static_cast<std::size_t>(n)));
    return n;
}

constexpr ares_socket_functions CALLS{open_socket, close_socket, connect_socket, receive, send_vector};

}  // namespace

const ares_socket_functions& lookup_socket_calls() { return CALLS; }

std::optional<text::SocketAddress> socket_address_of(const sockaddr* a, std::size_t size) {
    if (!a) return std::nullopt;
    if (a->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
        sockaddr_in v4{};
        std::memcpy(&v4, a, sizeof v4);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr);
        return text::SocketAddress{text::IpAddress::v4(b[0], b[1], b[2], b[3]), ntohs(v4.sin_port), 0};
    }
    if (a->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, a, sizeof v6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return text::SocketAddress{text::IpAddress::v6(bytes), ntohs(v6.sin6_port),
                                   static_cast<std::uint32_t>(v6.sin6_scope_id)};
    }
    return std::nullopt;
}

}  // namespace qirv::vpn
