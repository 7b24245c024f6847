// The account view: defaults, dropped servers, priority order and JSON form.

#include "app/account_view.h"

#include <gtest/gtest.h>

namespace qirv::app {
namespace {

// Checks how a service response becomes the view the interface receives, first as structs and then
// as exact JSON text. The tests build response data by hand, pass it through the conversion with a
// fixed clock and compare the fields or the serialised body. The clock stands still at a known
// moment in UTC, so day counts and date texts come out the same on any machine and day. It is
// built from the zone, which therefore has to be defined first.
const subscription::FixedOffsetZone UTC(0);
// 2026-03-05 10:00:00 UTC.
const Clock CLOCK{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772704800)); }, UTC};

// Fills just the fields that decide dropping and ordering, plus a name that serves as a label in
// the expected order.
api::ServerInformation server(std::optional<std::int64_t> id, std::optional<std::int64_t> ip,
                              std::optional<std::int32_t> priority = std::nullopt, std::string name = "") {
    api::ServerInformation s;
    s.vpn_server_id = id;
    s.ip_id = ip;
    s.priority = priority;
    s.server_name = std::move(name);
    return s;
}

TEST(AccountView, WithoutUserInfoEveryUserFieldIsItsDefault) {
    api::SignUpResponseData data;
    // The type is set although the user record is absent, to show that it is not carried over
    // alone: userType stays 0.
    data.user_type = 7;
    auto view = to_login_data(data, CLOCK);
    EXPECT_EQ(view.user_info, UserInfo{});
    EXPECT_TRUE(view.servers.empty());
    EXPECT_EQ(login_data_body(view),
              "{\"userInfo\":{\"userName\":\"\",\"userType\":0,\"isUserExpired\":false,\"expireInDays\":null,"
              "\"validityDate\":null,\"subscriptionEndAction\":null,\"isExpired\":false,\"daysRemaining\":null,"
              "\"expiryDateText\":null},\"servers\":[]}");
}

TEST(AccountView, UserFieldsAreCopiedAndTheSubscriptionComputed) {
    api::SignUpResponseData data;
    // The user type sits on the response, not on the user record, yet ends up among the user
    // fields.
    data.user_type = 3;
    api::UserData user;
    // The spaces must not stop the date from being parsed. The day counts to its end: from 10:00
    // on 5 March to midnight after 7 March is 14 + 24 + 24 = 62 hours, or 2 whole days.
    user.validity_date = "  2026-03-07 ";
    user.expire_in_days = 2;
    user.subscription_end_action = "renew";
    user.is_user_expired = false;
    data.user_info = user;
    auto u = to_login_data(data, CLOCK).user_info;
    EXPECT_EQ(u.user_name, "");
    EXPECT_EQ(u.user_type, 3);
    EXPECT_EQ(u.validity_date, "  2026-03-07 ");  // as sent, untrimmed
    EXPECT_EQ(u.expire_in_days, 2);
    EXPECT_EQ(u.subscription_end_action, "renew");
    EXPECT_FALSE(u.is_user_expired);
    EXPECT_FALSE(u.is_expired);
    EXPECT_EQ(u.days_remaining, 2);  // 62 hours left
    EXPECT_EQ(u.expiry_date_text, "7 Mar 2026");
}

TEST(AccountView, UnaddressableServersAreDroppedAndTheRestSortedStably) {
    api::SignUpResponseData data;
    // A server needs both ids, and 0 counts as present, so "zero" stays and leads with -1. "b" and
    // "d" tie at 1 and keep their input order. "c" has no priority and counts as 999, which ties
    // with "e" and stays ahead of it.
    data.servers = std::vector<api::ServerInformation>{
        server(1, 10, 5, "a"), server(2, 20, 1, "b"), server(3, 30, std::nullopt, "c"), server(4, 40, 1, "d"),
        server(5, std::nullopt, 0, "no ip"), server(std::nullopt, 6, 0, "no id"), server(0, 0, -1, "zero"),
        server(7, 70, 999, "e")};
    auto view = to_login_data(data, CLOCK);
    std::vector<std::string> order;
    for (const auto& s : view.servers) order.push_back(s.server_name);
    EXPECT_EQ(order, (std::vector<std::string>{"zero", "b", "d", "a", "c", "e"}));
    EXPECT_EQ(view.servers[4].priority, 999);
}

TEST(AccountView, ServerItemKeepsNumbersAndDefaults) {
    api::ServerInformation s = server(9, 90);
    s.countryName = "Germany";
    s.countryShortCode = "DE";
    s.server_city = "Berlin";
    // Flags are numbers in the JSON too, 1 and not true, and those left unset are written as 0.
    s.is_free = 1;
    s.type = 5;
    s.typeTxt = "WireGuard";
    s.is_gaming = 1;
    s.ip = "10.0.0.9:51820";  // not carried
    auto item = to_server_item(s);
    ASSERT_TRUE(item);
    LoginData data{{}, {*item}};
    EXPECT_NE(login_data_body(data).find("{\"vpnServerId\":9,\"ipId\":90,\"countryName\":\"Germany\","
                                         "\"countryShortCode\":\"DE\",\"serverName\":\"\",\"serverCity\":\"Berlin\","
                                         "\"isFree\":1,\"vpnType\":5,\"typeTxt\":\"WireGuard\",\"priority\":999,"
                                         "\"isFastServer\":0,\"isGaming\":1,\"isOnlineStream\":0}"),
              std::string::npos);
    EXPECT_EQ(login_data_body(data).find("10.0.0.9"), std::string::npos);
}

TEST(AccountView, LoginResultWritesBothKeys) {
    EXPECT_EQ(login_result_body(LoginResult{}), "{\"isLoginSuccess\":false,\"loginData\":null}");
    LoginResult yes{true, LoginData{}};
    // A position of 0 from rfind means the body starts with this text; the rest of the login data
    // is compared in full in the first test.
    EXPECT_EQ(login_result_body(yes).rfind("{\"isLoginSuccess\":true,\"loginData\":{\"userInfo\":", 0), 0u);
}

}  // namespace
}  // namespace qirv::app
