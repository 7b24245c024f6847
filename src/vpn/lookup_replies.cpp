#include "vpn/lookup_replies.h"

#include <algorithm>

namespace qirv::vpn {
namespace {

// The header of a DNS message (RFC 1035 4.1.1).
constexpr std::size_t DNS_HEADER_SIZE = 12;
constexpr unsigned char DNS_RESPONSE_BIT = 0x80;  // QR, in the third byte
constexpr unsigned DNS_SERVFAIL = 2;
constexpr unsigned DNS_NOTIMP = 4;
constexpr unsigned DNS_REFUSED = 5;

// What a reply's code says that c-ares passes by; none for the others.
std::optional<LookupFailure> passed_by_code(unsigned rcode) {
    switch (rcode) {
        case DNS_SERVFAIL: return LookupFailure::ServerFailure;
        case DNS_NOTIMP:
        case DNS_REFUSED: return LookupFailure::Refused;
        default: return std::nullopt;
    }
}

}  // namespace

std::string_view dns_id_and_question(std::string_view message) {
    std::size_t at = DNS_HEADER_SIZE;
    while (at < message.size() && message[at] != 0) at += 1 + static_cast<unsigned char>(message[at]);
    // The root label, the type and the class.
    at += 5;
    if (message.size() < DNS_HEADER_SIZE || at > message.size()) return {};
    return message.substr(0, at);
}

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
        return answered.substr(0, 2) == asked.substr(0, 2) &&
               answered.substr(DNS_HEADER_SIZE) == asked.substr(DNS_HEADER_SIZE) && from.ip == q.to.ip &&
               from.port == q.to.port;
    };
    if (std::none_of(sent.begin(), sent.end(), same)) return {};
    return passed_by_code(static_cast<unsigned char>(reply[3]) & 0x0fu);
}

std::vector<std::string> DnsStream::take(std::string_view piece) {
    pending_ += piece;
    std::vector<std::string> out;
    std::size_t at = 0;
    while (pending_.size() - at >= 2) {
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(pending_[at]) << 8) |
                                   static_cast<unsigned char>(pending_[at + 1]);
        if (pending_.size() - at - 2 < length) break;
        out.emplace_back(pending_, at + 2, length);
        at += 2 + length;
    }
    pending_.erase(0, at);
    return out;
}

void LookupReplies::opened(ares_socket_t s, int type) { sockets_[s] = Socket{.stream = type == SOCK_STREAM}; }

void LookupReplies::connected(ares_socket_t s, const text::SocketAddress& to) {
    if (auto it = sockets_.find(s); it != sockets_.end()) it->second.server = to;
}

void LookupReplies::closing(ares_socket_t s) { sockets_.erase(s); }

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
