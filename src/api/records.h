#pragma once
// The reply records of the backend API: three envelopes and the account
// payload with its nested records. Reading is forgiving about values (every
// member optional, numbers and flags also as text) and strict about shapes (a
// member of the wrong JSON type makes the whole text unreadable). A record may
// also arrive positionally, as an array of its member values in member order.

#include "json/value.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::api {

struct GoogleSignUpConfig {
    std::optional<std::string> client_id;
    std::optional<bool> is_enabled;
    friend bool operator==(const GoogleSignUpConfig&, const GoogleSignUpConfig&) = default;
};

struct UserData {
    std::optional<std::string> user_name;
    std::optional<std::string> user_password;
    std::optional<std::string> subscription_end_action;
    std::optional<std::int32_t> expire_in_days;
    std::optional<std::string> validity_date;
    std::optional<std::string> expired_at;
    std::optional<bool> is_user_expired;
    friend bool operator==(const UserData&, const UserData&) = default;
};

// The is_* members are integers (1 meaning yes), not flags.
struct ServerInformation {
    std::optional<std::int64_t> vpn_server_id;
    std::optional<std::int64_t> ip_id;
    std::optional<std::string> countryName;
    std::optional<std::string> countryShortCode;
    std::optional<std::string> countryCode;
    std::optional<std::string> ip;  // address, then the port after the last colon
    std::optional<std::string> server_name;
    std::optional<std::string> server_city;
    std::optional<std::int32_t> is_free;
    std::optional<std::int32_t> is_fast_server;
    std::optional<std::int32_t> is_gaming;
    std::optional<std::int32_t> is_online_stream;
    std::optional<std::int32_t> is_adblocker;
    std::optional<std::int32_t> type;  // VPN type code
    std::optional<std::string> typeTxt;
    std::optional<std::int32_t> priority;
    std::optional<std::string> config;
    std::optional<std::string> platform;
    std::optional<std::int32_t> connection_type;
    std::optional<std::string> group_name;
    std::optional<std::int32_t> network;
    std::optional<std::string> lat;
    std::optional<std::string> lng;
    friend bool operator==(const ServerInformation&, const ServerInformation&) = default;
};

struct SignUpResponseData {
    std::optional<UserData> user_info;
    std::optional<std::vector<ServerInformation>> servers;
    std::optional<std::int32_t> user_type;
    std::optional<std::int32_t> user_status;
    std::optional<bool> show_banner;
    std::optional<nlohmann::json> price_plan;  // carried as read; keys sorted, a repeated key keeps its last value
    std::optional<std::string> privacy_policy_url;
    std::optional<std::string> terms_and_condition_url;
    std::optional<GoogleSignUpConfig> google_signup_config;
    std::optional<std::string> message;
    std::optional<std::int32_t> response_code;
    friend bool operator==(const SignUpResponseData&, const SignUpResponseData&) = default;
};

struct SignUpResponse {
    std::optional<std::int32_t> code;
    std::optional<SignUpResponseData> data;
    std::optional<std::string> message;
    friend bool operator==(const SignUpResponse&, const SignUpResponse&) = default;
};

struct CommonApiResponse {
    std::optional<std::int32_t> code;
    std::optional<std::string> data;
    std::optional<std::string> message;
    friend bool operator==(const CommonApiResponse&, const CommonApiResponse&) = default;
};

// `data` is the encrypted profile as Base64 text.
struct WgConfigResponse {
    std::optional<std::int32_t> code;
    std::optional<std::string> data;
    std::optional<std::string> message;
    friend bool operator==(const WgConfigResponse&, const WgConfigResponse&) = default;
};

// A whole text read as a record, or why not: the failure's description and
// the line and column at which reading stopped.
template <class T>
struct Parsed {
    std::optional<T> value;
    json::Failure failure;  // set when value is empty
    explicit operator bool() const { return value.has_value(); }
};

// The text must hold exactly one JSON value, the record; only white space may
// follow it.
Parsed<SignUpResponse> read_sign_up_response(std::string_view text);
Parsed<CommonApiResponse> read_common_api_response(std::string_view text);
Parsed<WgConfigResponse> read_wg_config_response(std::string_view text);
// The stored form kept under `login_response`.
Parsed<SignUpResponseData> read_sign_up_response_data(std::string_view text);

// The stored form: compact JSON, every key always present (null when absent),
// members in record order, price_plan with its object keys sorted.
std::string write_sign_up_response_data(const SignUpResponseData& data);

// Field readers of integer and flag members. Null gives absent; a failure is a
// description without a position (the record reader adds it).
Result<std::optional<std::int64_t>> lenient_number(const json::Value& value);
Result<std::optional<bool>> lenient_bool(const json::Value& value);

// lenient_number narrowed to 32 bits by keeping the low 32 bits.
Result<std::optional<std::int32_t>> lenient_number_32(const json::Value& value);

}  // namespace qirv::api
