/*
 * Stands between c-ares and the system's socket calls and works out what a name server's reply
 * said. The wrappers in CALLS make the system call and tell the LookupTraffic passed as user data
 * what was opened, connected, sent, received or closed. LookupReplies takes those calls: sends
 * become stored queries, received bytes become whole DNS messages, and a reply that matches a
 * stored query may set heard_. Sockets are keyed by descriptor, so opened() must come before the
 * other calls for a socket and closing() before its number can be used again.
 */
#include "vpn/socket_watch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace qirv::vpn {
namespace {

// The user data must have been a LookupTraffic* when it became void*, since this cast adjusts no
// pointer.
LookupTraffic& traffic_of(void* data) { return *static_cast<LookupTraffic*>(data); }

ares_socket_t open_socket(int family, int type, int protocol, void* data) {
    const ares_socket_t s = system_socket::open(family, type, protocol);
    // A failed open is not shown, so the traffic never holds ARES_SOCKET_BAD as a key.
    if (s != ARES_SOCKET_BAD) traffic_of(data).opened(s, type);
    return s;
}

int close_socket(ares_socket_t s, void* data) {
    // Told before the close: once closed, the number may be given to a new socket, and a late
    // closing() would then drop the wrong one.
    traffic_of(data).closing(s);
    return system_socket::close(s);
}

int connect_socket(ares_socket_t s, const sockaddr* to, ares_socklen_t size, void* data) {
    // ares_socklen_t is signed on Windows.
    if (auto server = socket_address_of(to, static_cast<std::size_t>(size))) traffic_of(data).connected(s, *server);
    // The server is told first, whatever this returns, because a non-blocking connect usually
    // reports that it is still in progress.
    return ::connect(s, to, size);
}

ares_ssize_t receive(ares_socket_t s, void* buffer, std::size_t size, int flags, sockaddr* from,
                     ares_socklen_t* from_size, void* data) {
    const ares_ssize_t n = system_socket::receive(s, buffer, size, flags, from, from_size);
    // An error, an empty datagram or a stream's end carries no bytes to show; returning at once
    // also leaves the call's error code as it was.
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
    // With parts of 2 and 30 bytes and a size of 20, this takes 2 bytes, then 18, and stops.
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

// Filled by position, so the order must stay that of c-ares' struct: open, close, connect,
// receive, send.
constexpr ares_socket_functions CALLS{open_socket, close_socket, connect_socket, receive, send_vector};

}  // namespace

const ares_socket_functions& lookup_socket_calls() { return CALLS; }

std::optional<text::SocketAddress> socket_address_of(const sockaddr* a, std::size_t size) {
    if (!a) return std::nullopt;
    if (a->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
        // Copied into a local of the right type, so the caller's buffer needs no particular
        // alignment. The port is turned to host order; the address bytes are already in reading
        // order.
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

namespace {

// The header of a DNS message (RFC 1035 4.1.1).
constexpr std::size_t DNS_HEADER_SIZE = 12;
constexpr unsigned char DNS_RESPONSE_BIT = 0x80;  // QR, in the third byte
constexpr unsigned DNS_SERVFAIL = 2;
constexpr unsigned DNS_NOTIMP = 4;
constexpr unsigned DNS_REFUSED = 5;

// What a reply's code says that c-ares passes by; none for the others.
std::optional<LookupFailure> passed_by_code(unsigned rcode) {
    // The code is the low four bits of the reply's fourth byte. 0 (no error) and 3 (no such name)
    // fall to the default and give none.
    switch (rcode) {
        case DNS_SERVFAIL: return LookupFailure::ServerFailure;
        case DNS_NOTIMP:
        case DNS_REFUSED: return LookupFailure::Refused;
        default: return std::nullopt;
    }
}

}  // namespace

// Walks the labels by their length bytes. For example.com: 12, then 20 after "example", then 24 at
// the zero byte, and 29 with the five bytes that follow, so the first 29 bytes are returned. A
// name cut short runs past the end and gives an empty view. The result points into `message` and
// lives no longer than it.
std::string_view dns_id_and_question(std::string_view message) {
    std::size_t at = DNS_HEADER_SIZE;
    while (at < message.size() && message[at] != 0) at += 1 + static_cast<unsigned char>(message[at]);
    // The root label, the type and the class.
    at += 5;
    if (message.size() < DNS_HEADER_SIZE || at > message.size()) return {};
    return message.substr(0, at);
}

// Each entry of `sent` must hold at least the 12 header bytes, or substr throws;
// LookupReplies::query keeps that by storing no empty question.
std::optional<LookupFailure> passed_by(std::string_view reply, const text::SocketAddress& from,
                                       std::span<const SentQuery> sent) {
    if (reply.size() < DNS_HEADER_SIZE || (static_cast<unsigned char>(reply[2]) & DNS_RESPONSE_BIT) == 0) return {};
    const auto answered = dns_id_and_question(reply);
    if (answered.empty()) return {};
    // The same id and the question as asked, from where it was asked. c-ares
    // connects each UDP socket to its name server, so the system drops other
    // senders' datagrams; but that connect is c-ares' choice, not ours.
    const auto same = [&](const SentQuery& q) {
        const std::string_view asked = q.asked;
        // Bytes 2 to 11, the flags and counts, are left out because a reply changes them. The name
        // is compared byte for byte, so a reply that changes its letter case does not match.
        return answered.substr(0, 2) == asked.substr(0, 2) &&
               answered.substr(DNS_HEADER_SIZE) == asked.substr(DNS_HEADER_SIZE) && from.ip == q.to.ip &&
               from.port == q.to.port;
    };
    if (std::none_of(sent.begin(), sent.end(), same)) return {};
    return passed_by_code(static_cast<unsigned char>(reply[3]) & 0x0fu);
}

// Pieces may split a message anywhere, even inside its length. Given 00 03 61, nothing comes out;
// given 62 63 00 next, "abc" comes out and the last 00 waits as half of a new length.
std::vector<std::string> DnsStream::take(std::string_view piece) {
    pending_ += piece;
    std::vector<std::string> out;
    std::size_t at = 0;
    while (pending_.size() - at >= 2) {
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(pending_[at]) << 8) |
                                   static_cast<unsigned char>(pending_[at + 1]);
        // The length is known but its bytes are not all here: both stay in pending_ for the next
        // piece. The loop's check of two bytes keeps this subtraction from wrapping.
        if (pending_.size() - at - 2 < length) break;
        out.emplace_back(pending_, at + 2, length);
        at += 2 + length;
    }
    pending_.erase(0, at);
    return out;
}

// Assigning replaces whatever was kept under this number, so a reused descriptor starts with empty
// streams and no server.
void LookupReplies::opened(ares_socket_t s, int type) { sockets_[s] = Socket{.stream = type == SOCK_STREAM}; }

void LookupReplies::connected(ares_socket_t s, const text::SocketAddress& to) {
    if (auto it = sockets_.find(s); it != sockets_.end()) it->second.server = to;
}

// Drops half-read messages with the socket; its queries stay in queries_ for the rest of the
// lookup.
void LookupReplies::closing(ares_socket_t s) { sockets_.erase(s); }

// A datagram is one query as it stands, while a stream's bytes go through `out` first, as one send
// may carry part of a message or several.
void LookupReplies::sent(ares_socket_t s, std::string_view data) {
    const auto it = sockets_.find(s);
    if (it == sockets_.end()) return;
    auto& socket = it->second;
    if (!socket.stream)
        query(socket, data);
    else
        for (const auto& message : socket.out.take(data)) query(socket, message);
}

void LookupReplies::received(ares_socket_t s, std::string_view data, const std::optional<text::SocketAddress>& from) {
    const auto it = sockets_.find(s);
    if (it == sockets_.end()) return;
    auto& socket = it->second;
    if (!socket.stream)
        reply(data, from);
    else  // a stream's bytes are its peer's
        for (const auto& message : socket.in.take(data)) reply(message, socket.server);
}

void LookupReplies::query(const Socket& socket, std::string_view message) {
    // Without a server there is nothing to compare a reply's sender with. Past the limit, queries
    // are not stored, and replies to them are then not recognised.
    if (!socket.server || queries_.size() >= MAX_QUERIES_KEPT) return;
    const auto asked = dns_id_and_question(message);
    if (!asked.empty()) queries_.push_back(SentQuery{*socket.server, std::string(asked)});
}

// The first reply to one of our queries that c-ares passes by is what the
// lookup met, should no later server answer.
void LookupReplies::reply(std::string_view message, const std::optional<text::SocketAddress>& from) {
    if (!heard_ && from) heard_ = passed_by(message, *from, queries_);
}

}  // namespace qirv::vpn
