// What a lookup's sockets carry, read as c-ares' calls show it: which reply
// is to one of our queries.

#include "vpn/lookup_replies.h"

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

const testing::DnsTable TABLE{{"refusing.test", DnsName{.failure = DnsFailure::Refused}},
                              {"failing.test", DnsName{.failure = DnsFailure::ServerFailure}},
                              {"elsewhere.test", DnsName{.failure = DnsFailure::Refused}},
                              {"found.test", DnsName{{"192.0.2.10"}, {}}}};

// What a name server of TABLE replies to `query`.
std::string reply_to(const std::string& query) { return dns_reply(query, TABLE, true); }

std::string with_id(std::string message, char low) {
    message[1] = low;
    return message;
}

TEST(LookupReplies, AReplyCountsOnlyWhenItAnswersAQueryOfOursFromWhereItWent) {
    const std::string refusing = dns_query("refusing.test");
    std::vector<SentQuery> sent;
    for (const char* name : {"refusing.test", "failing.test", "found.test"})
        sent.push_back({SERVER, std::string(dns_id_and_question(dns_query(name)))});
    struct Case {
        const char* name;
        std::string reply;
        text::SocketAddress from;
        std::optional<LookupFailure> said;
    };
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

TEST(LookupReplies, ADatagramIsTakenFromItsNameServerOnly) {
    LookupReplies replies_of;
    const ares_socket_t s = 9;
    replies_of.opened(s, SOCK_DGRAM);
    replies_of.connected(s, SERVER);
    const std::string query = dns_query("refusing.test");
    replies_of.sent(s, query);
    replies_of.received(s, reply_to(query), text::SocketAddress{text::IpAddress::v4(198, 51, 100, 1), 53, 0});
    replies_of.received(s, reply_to(query), std::nullopt);
    EXPECT_EQ(replies_of.heard(), std::nullopt);
    replies_of.received(s, reply_to(query), SERVER);
    EXPECT_EQ(replies_of.heard(), LookupFailure::Refused);
}

}  // namespace
}  // namespace qirv::vpn
