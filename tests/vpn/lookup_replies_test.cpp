// What a lookup's sockets carry, read as c-ares' calls show it: which reply
// is to one of our queries, and DNS over TCP in the pieces it comes in.

#include "vpn/socket_watch.h"

#include "dns_stand_in.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn {
namespace {

using testing::DnsFailure;
using testing::DnsName;
using testing::dns_query;
using testing::dns_reply;

const text::SocketAddress SERVER{text::IpAddress::v4(192, 0, 2, 53), 53, 0};

// elsewhere.test fails just as refusing.test does, so a test can tell a refusal that matches a
// sent query from one that does not.
const testing::DnsTable TABLE{{"refusing.test", DnsName{.failure = DnsFailure::Refused}},
                              {"failing.test", DnsName{.failure = DnsFailure::ServerFailure}},
                              {"elsewhere.test", DnsName{.failure = DnsFailure::Refused}},
                              {"found.test", DnsName{{"192.0.2.10"}, {}}}};

// What a name server of TABLE replies to `query`.
std::string reply_to(const std::string& query) { return dns_reply(query, TABLE, true); }

// A DNS message starts with its two-byte id, high byte first, so changing byte 1 gives it another
// id and leaves the question alone. `low` has to differ from the low byte that dns_query writes,
// or the message stays the same.
std::string with_id(std::string message, char low) {
    message[1] = low;
    return message;
}

// `message` after its two-byte length, as a stream carries it.
std::string framed(const std::string& message) {
    // High byte first, as DNS over TCP has it: a message of 300 bytes is preceded by 0x01 0x2c.
    return std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xff)} + message;
}

TEST(LookupReplies, AReplyCountsOnlyWhenItAnswersAQueryOfOursFromWhereItWent) {
    const std::string refusing = dns_query("refusing.test");
    std::vector<SentQuery> sent;
    // elsewhere.test is left out on purpose: its refusal comes from the right server but matches
    // nothing in `sent`.
    for (const char* name : {"refusing.test", "failing.test", "found.test"})
        sent.push_back({SERVER, std::string(dns_id_and_question(dns_query(name)))});
    struct Case {
        const char* name;
        std::string reply;
        text::SocketAddress from;
        // The failure the reply reports. It is empty both for a good answer and for a reply that
        // does not count.
        std::optional<LookupFailure> said;
    };
    // The cut at 20 bytes falls inside the question: the header takes 12 bytes, and the name
    // refusing.test with its type and class takes 19 more, up to byte 31.
    const Case cases[] = {
        {"a refusal", reply_to(refusing), SERVER, LookupFailure::Refused},
        {"a server failure", reply_to(dns_query("failing.test")), SERVER, LookupFailure::ServerFailure},
        {"an answer", reply_to(dns_query("found.test")), SERVER, std::nullopt},
        {"from another address", reply_to(refusing), {text::IpAddress::v4(192, 0, 2, 54), 53, 0}, std::nullopt},
        {"from another port", reply_to(refusing), {SERVER.ip, 5353, 0}, std::nullopt},
        {"under another id", with_id(reply_to(refusing), 0x48), SERVER, std::nullopt},
        {"of another question", reply_to(dns_query("elsewhere.test")), SERVER, std::nullopt},
        {"a query", refusing, SERVER, std::nullopt},
        {"cut short", reply_to(refusing).substr(0, 20), SERVER, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(passed_by(c.reply, c.from, sent), c.said) << c.name;
}

TEST(LookupReplies, AStreamsMessagesAreReadHoweverTheyArriveAndOnlyOnceWhole) {
    // The good answer goes first and reports no failure, so heard() has to stay empty until the
    // last byte of the refusal behind it is in.
    const std::string replies = framed(reply_to(dns_query("found.test"))) + framed(reply_to(dns_query("refusing.test")));
    const std::size_t whole = replies.size();
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;  // where the replies' stream is cut into reads
    };
    std::vector<std::size_t> byte_by_byte;
    for (std::size_t i = 1; i < whole; ++i) byte_by_byte.push_back(i);
    // The last case cuts one byte into the second message's two-byte length: the whole less the
    // message's size less 1 leaves one length byte on either side.
    const Case cases[] = {
        {"both in one read", {}},
        {"byte by byte", byte_by_byte},
        {"the length first, then the rest", {2}},
        {"within the second's length", {whole - reply_to(dns_query("refusing.test")).size() - 1}},
    };
    for (const auto& c : cases) {
        // A new object for each case, so no half-read message carries over into the next. The
        // calls follow a socket's life: opened, connected, sent, then received.
        LookupReplies replies_of;
        const ares_socket_t s = 7;
        replies_of.opened(s, SOCK_STREAM);
        replies_of.connected(s, SERVER);
        // The queries as c-ares writes them: both in one call, which the
        // socket cuts short, and the rest in another.
        const std::string out = framed(dns_query("found.test")) + framed(dns_query("refusing.test"));
        // The first framed query takes at least 30 bytes (2 of length, 12 of header, 16 of
        // question), so the cut at 20 splits it. Unless the two pieces are joined again, the
        // replies have no query to match.
        replies_of.sent(s, std::string_view(out).substr(0, 20));
        replies_of.sent(s, std::string_view(out).substr(20));
        std::size_t from = 0;
        std::vector<std::size_t> ends = c.cuts;
        // The end of the stream closes the last read; with no cuts it is the sole read.
        ends.push_back(whole);
        for (const std::size_t end : ends) {
            EXPECT_EQ(replies_of.heard(), std::nullopt) << c.name << ": before the refusal was whole, at " << from;
            // No sender is passed for the stream, so the address given to connected() has to stand
            // for it.
            replies_of.received(s, std::string_view(replies).substr(from, end - from), std::nullopt);
            from = end;
        }
        EXPECT_EQ(replies_of.heard(), LookupFailure::Refused) << c.name;
    }
}

TEST(LookupReplies, ADatagramIsTakenFromItsNameServerOnly) {
    LookupReplies replies_of;
    const ares_socket_t s = 9;
    replies_of.opened(s, SOCK_DGRAM);
    replies_of.connected(s, SERVER);
    const std::string query = dns_query("refusing.test");
    replies_of.sent(s, query);
    replies_of.received(s, reply_to(query), text::SocketAddress{text::IpAddress::v4(198, 51, 100, 1), 53, 0});
    // Unlike on the stream, a datagram without a sender does not count, even though the socket was
    // connected to the server.
    replies_of.received(s, reply_to(query), std::nullopt);
    EXPECT_EQ(replies_of.heard(), std::nullopt);
    // The same bytes count once the sender matches, so the two before were turned down for their
    // sender and not for their content.
    replies_of.received(s, reply_to(query), SERVER);
    EXPECT_EQ(replies_of.heard(), LookupFailure::Refused);
}

}  // namespace
}  // namespace qirv::vpn
