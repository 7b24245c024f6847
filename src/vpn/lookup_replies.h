#pragma once
// What a lookup's name servers said, read from its sockets as it goes:
// c-ares (1.18) moves past a name server that refuses or fails a query and
// ends with the last one's status, so what an earlier one said would be
// lost.

#include "text/ip.h"
#include "vpn/resolver.h"
#include "vpn/socket_watch.h"

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn {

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
