// The request frame and the two request operations, recorded by a loopback
// HTTP server through the real client.

#include "api/account_requests.h"
#include "api/request.h"
#include "core/log.h"
#include "http/test_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qirv::api {
namespace {

using qirv::test::Reply;
using qirv::test::TestServer;

// The clock stands still so that the `nocache` query can be compared: 1765000000123 milliseconds
// come back digit for digit in the download target.
ApiContext loopback_context() {
    ApiContext c;
    c.settings.application_id = "abcdefghijklmnopqrstuvwxyz";
    c.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000123)); };
    return c;
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override { log::init(log::Filter::parse("off"), log::Style::never); }
    void TearDown() override { log::init(log::Filter{}, log::Style::never); }

    std::string base() const { return server.url("/"); }
    TestServer server;
};

TEST_F(Requests, FrameIsPostWithNoCacheHeadersAndSortedCompactBody) {
    server.on_request([](const auto&) { return Reply::text(R"({"code":200,"data":"sent"})", "application/json"); });
    // The members are given unsorted, and the conversion to `nlohmann::json` sorts them by byte.
    // `Zeta` comes first because capitals precede small letters, `isRooted` stands before
    // `is_google_request` because `R` is 0x52 and `_` is 0x5F, and é comes last because its first
    // byte is 0xC3.
    nlohmann::json body = nlohmann::ordered_json{{"password", "p"}, {"ipId", 3}, {"isRooted", "false"},
                                                 {"is_google_request", "NO"}, {"Zeta", nullptr}, {"\u00e9", "x"}};
    auto reply = test::run(post_api_json(loopback_context(), base(), "token-verification", body));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    auto common = read_common_reply(*reply, "token-verification");
    ASSERT_TRUE(common);
    EXPECT_EQ(common->data, "sent");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/app/token-verification");
    EXPECT_EQ(r.body, R"({"Zeta":null,"ipId":3,"isRooted":"false","is_google_request":"NO","password":"p","é":"x"})");

    const char* fixed[][2] = {{"Content-Type", "application/json"},
                              {"Cache-Control", "no-cache, no-store, must-revalidate"},
                              {"Pragma", "no-cache"},
                              {"Expires", "0"}};
    // Collects the position of the four headers in the order of the table. Sorted positions prove
    // their relative order while still allowing the client to put headers of its own between them.
    std::vector<std::size_t> places;
    for (auto& [name, value] : fixed) {
        auto it = std::find_if(r.headers.begin(), r.headers.end(),
                               [&](const auto& h) { return qirv::test::iequals(h.first, name); });
        ASSERT_NE(it, r.headers.end()) << name;
        EXPECT_EQ(it->second, value);
        places.push_back(static_cast<std::size_t>(it - r.headers.begin()));
    }
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
    EXPECT_EQ(r.header("Authorization"), nullptr);
}

// A failure of the client must reach the caller word for word, through the common operation and
// through login alike.
TEST(RequestFailures, ClientsTextPassesUnprefixed) {
    ApiContext context = loopback_context();
    auto client = std::make_shared<test::FakeClient>([](const http::Request&) -> asio::awaitable<Result<http::Response>> {
        co_return err("could not resolve host: api.test");
    });
    // The factory hands out the same client for both calls, so their requests end up in one list
    // that can be read afterwards.
    context.make_client = [client] { return client; };
    auto common = test::run(post_for_common_reply(context, "https://api.test/", endpoints::forgot_password, {}));
    ASSERT_FALSE(common);
    EXPECT_EQ(common.error().message, "could not resolve host: api.test");
    auto login = test::run(post_login(context, "https://api.test/", "u", "p", "d"));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message, "could not resolve host: api.test");
    // Two calls leave two requests, so a failed send is not repeated.
    ASSERT_EQ(client->requests.size(), 2u);
    EXPECT_EQ(client->requests[0].url, "https://api.test/v1/app/reset-password-token-request");
    EXPECT_EQ(client->requests[0].timeout, std::chrono::seconds(30));
}

TEST_F(Requests, ConnectionClosedWithoutAnAnswerIsASendingFailure) {
    server.on_request([](const auto&) {
        Reply r;
        r.close_without_answer = true;
        return r;
    });
    auto reply = test::run(post_for_common_reply(loopback_context(), base(), endpoints::forgot_password, {}));
    ASSERT_FALSE(reply);
    // Without a response there is no body to parse, so the failure must not be worded as a parse
    // error. The exact text is left open.
    EXPECT_EQ(reply.error().message.find("Response parse error"), std::string::npos) << reply.error().message;
}

TEST_F(Requests, LoginSendsTheNineteenEntriesInByteOrder) {
    server.on_request([](const auto&) {
        return Reply::text(R"({"code":200,"data":{"user_info":{"user_name":"u@x.y"}},"message":"ok"})");
    });
    // The blanks around the user name must survive, and the password holds a quote, a backslash
    // and é to exercise the escaping: the first two get a backslash in the body, é is sent as
    // plain UTF-8.
    auto r = test::run(post_login(loopback_context(), base(), " u@x.y ", "p\"w\\\u00e9", "dev-1"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->data->user_info->user_name, "u@x.y");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/app/login");
    // The types matter as much as the order: `application_version_code` is a number, while
    // `device_type` and the flags are texts. The device id fills two members. The last piece needs
    // the delimiter `x` because its text contains `)"`, which would end a plain raw literal early.
    EXPECT_EQ(requests[0].body,
              R"({"allow_direct_signup":"NO","application_id":"abcdefghijklmnopqrstuvwxyz",)"
              R"("application_version":"1.1.1","application_version_code":6,"brand":"Microsoft",)"
              R"("device_id":"dev-1","device_type":"3","isRooted":"false","is_google_request":"NO",)"
              R"("last_login_ip":"","model":"Windows PC","onesignal_push_subscription_id":"dev-1",)"
              R"("osName":"Windows","osPlatform":"x86_64","osVersion":"Desktop","password":"p\"w\\é",)"
              R"x("return_server_configuration":"NO","username":" u@x.y ","vpnAppVersion":"1.1.1 (6)"})x");
}

TEST_F(Requests, GoogleLoginDiffersOnlyInItsFourMembersAndLabel) {
    // A body that is not JSON forces a parse error, the place where the label becomes visible; the
    // request has been recorded by then all the same.
    server.on_request([](const auto&) { return Reply::text("<html>"); });
    auto r = test::run(post_google_login(loopback_context(), base(), "g@x.y", "TOKEN-16-chars-x", "dev-1"));
    ASSERT_FALSE(r);
    // `rfind` with position 0 can match just at the start, so this is a test for a prefix.
    EXPECT_EQ(r.error().message.rfind("Response parse error (google-login, HTTP 200 OK): ", 0), 0u)
        << r.error().message;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/app/login");
    auto sent = nlohmann::json::parse(requests[0].body);
    // The password sign-in body built from the same values is the yardstick. The address and the
    // token travel as `username` and `password`, so the two flags are all that may differ from it.
    auto password_body = sign_in_body(loopback_context().settings, "g@x.y", "TOKEN-16-chars-x", "dev-1");
    for (const auto& [k, v] : password_body.items()) {
        if (k == "is_google_request" || k == "allow_direct_signup")
            EXPECT_EQ(sent[k], "YES") << k;
        else
            EXPECT_EQ(sent[k], v) << k;
    }
    // The loop walks the members of the password body and cannot see an extra one in the request;
    // the count catches that. A missing member already fails in the loop, where `sent[k]` yields
    // null.
    EXPECT_EQ(sent.size(), 19u);
}

TEST_F(Requests, ProfileDownloadCarriesNumbersAndANoCacheQuery) {
    server.on_request([](const auto&) {
        Reply r = Reply::text(R"({"code":426,"message":"Please update the app"})", "application/json");
        r.status = 426;
        return r;
    });
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: passing through floating point
    // would turn it into 9007199254740992. The negative server id and the zero must arrive as
    // numbers too.
    auto r = test::run(download_shadowsocks_profile(loopback_context(), base(), "u", "p", -5, 9007199254740993, 0));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->code, 426);
    EXPECT_EQ(r->message, "Please update the app");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/app/shadowsocks-user-con-download?nocache=1765000000123");
    EXPECT_EQ(requests[0].body,
              R"({"connection_type":0,"ipId":9007199254740993,"password":"p","username":"u","vpnServerId":-5})");
}

TEST_F(Requests, ProfileDownloadParseErrorIsLabelledWithThePathAlone) {
    server.on_request([](const auto&) { return Reply::text("oops"); });
    // The request carries a `nocache` query, but the label in the error has to stop at the path,
    // so that it does not change with the clock.
    auto r = test::run(download_openvpn_profile(loopback_context(), base(), "u", "p", 1, 2, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Response parse error (openvpn-user-con-download, HTTP 200 OK): ", 0), 0u)
        << r.error().message;
}

// Types share endpoints: 1 and 6 use the OpenVPN one, 3 and 5 the WireGuard one. Type 2 has none,
// so a caller must check the optional before reading `path`.
TEST(ProfileEndpoints, ChosenByVpnType) {
    EXPECT_EQ(profile_endpoint_for_vpn_type(1)->path, "openvpn-user-con-download");
    EXPECT_EQ(profile_endpoint_for_vpn_type(6)->path, "openvpn-user-con-download");
    EXPECT_EQ(profile_endpoint_for_vpn_type(4)->path, "shadowsocks-user-con-download");
    EXPECT_EQ(profile_endpoint_for_vpn_type(5)->path, "wireguard-user-con-download");
    EXPECT_EQ(profile_endpoint_for_vpn_type(3)->path, "wireguard-user-con-download");
    EXPECT_FALSE(profile_endpoint_for_vpn_type(2).has_value());
}

}  // namespace
}  // namespace qirv::api
