#pragma once
// The account as the user interface receives it: only the fields it shows,
// every absent value filled with a fixed default, unaddressable servers
// dropped, servers ordered by priority, and the subscription state computed
// at the time of the call.

#include "api/records.h"
#include "subscription/expiry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qirv::app {

struct UserInfo {
    std::string user_name;
    std::int32_t user_type = 0;
    bool is_user_expired = false;
    std::optional<std::int32_t> expire_in_days;
    std::optional<std::string> validity_date;
    std::optional<std::string> subscription_end_action;
    bool is_expired = false;
    std::optional<std::int64_t> days_remaining;
    std::optional<std::string> expiry_date_text;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// The server flags stay numbers (1 means yes), as the service sends them.
struct ServerItem {
    std::int64_t vpn_server_id = 0;
    std::int64_t ip_id = 0;
    std::string country_name;
    std::string country_short_code;
    std::string server_name;
    std::string server_city;
    std::int32_t is_free = 0;
    std::int32_t vpn_type = 0;
    std::string type_txt;
    std::int32_t priority = 999;
    std::int32_t is_fast_server = 0;
    std::int32_t is_gaming = 0;
    std::int32_t is_online_stream = 0;
    friend bool operator==(const ServerItem&, const ServerItem&) = default;
};

struct LoginData {
    UserInfo user_info;
    std::vector<ServerItem> servers;
    friend bool operator==(const LoginData&, const LoginData&) = default;
};

struct LoginResult {
    bool is_login_success = false;
    std::optional<LoginData> login_data;
};

// What the subscription fields need: the clock and the local zone.
struct Clock {
    subscription::Now now;
    const subscription::TimeZone& zone;
};

// None when the server lacks `vpn_server_id` or `ip_id` (0 counts as present).
std::optional<ServerItem> to_server_item(const api::ServerInformation& server);
LoginData to_login_data(const api::SignUpResponseData& data, const Clock& clock);

// Compact JSON with the keys in field order, absent values as null.
std::string login_data_body(const LoginData& data);
std::string login_result_body(const LoginResult& result);

}  // namespace qirv::app
