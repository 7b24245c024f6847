/*
 * Converts the service's account data into the view the user interface receives, then writes it as
 * JSON. `to_login_data` fills in defaults, derives the expiry values from the given clock, and
 * filters and sorts the servers; the two body functions share one writer, so an account has the
 * same shape in both replies. Nothing is stored here.
 */
#include "app/account_view.h"

#include "json/writer.h"

#include <algorithm>

namespace qirv::app {
namespace {

// Writes exactly one JSON object, so the writer must stand where a value is expected: at the start
// of the text, or just after the "loginData" key.
void write_login_data(json::Writer& w, const LoginData& data) {
    const UserInfo& u = data.user_info;
    w.begin_object().key("userInfo").begin_object();
    w.member("userName", u.user_name)
        .member("userType", u.user_type)
        .member("isUserExpired", u.is_user_expired)
        .member("expireInDays", u.expire_in_days)
        .member("validityDate", u.validity_date)
        .member("subscriptionEndAction", u.subscription_end_action)
        .member("isExpired", u.is_expired)
        .member("daysRemaining", u.days_remaining)
        .member("expiryDateText", u.expiry_date_text);
    w.end_object().key("servers").begin_array();
    for (const ServerItem& s : data.servers) {
        w.begin_object()
            .member("vpnServerId", s.vpn_server_id)
            .member("ipId", s.ip_id)
            .member("countryName", s.country_name)
            .member("countryShortCode", s.country_short_code)
            .member("serverName", s.server_name)
            .member("serverCity", s.server_city)
            .member("isFree", s.is_free)
            .member("vpnType", s.vpn_type)
            .member("typeTxt", s.type_txt)
            .member("priority", s.priority)
            .member("isFastServer", s.is_fast_server)
            .member("isGaming", s.is_gaming)
            .member("isOnlineStream", s.is_online_stream)
            .end_object();
    }
    w.end_array().end_object();
}

}  // namespace

// A server without either id is dropped, as nothing could refer to it; other missing fields get a
// default instead.
std::optional<ServerItem> to_server_item(const api::ServerInformation& s) {
    if (!s.vpn_server_id || !s.ip_id) return std::nullopt;
    ServerItem item;
    item.vpn_server_id = *s.vpn_server_id;
    item.ip_id = *s.ip_id;
    item.country_name = s.countryName.value_or("");
    item.country_short_code = s.countryShortCode.value_or("");
    item.server_name = s.server_name.value_or("");
    item.server_city = s.server_city.value_or("");
    item.is_free = s.is_free.value_or(0);
    item.vpn_type = s.type.value_or(0);
    item.type_txt = s.typeTxt.value_or("");
    // A missing priority becomes 999, which puts the server behind those with lower numbers: 5,
    // none and 1 sort as 1, 5, 999.
    item.priority = s.priority.value_or(999);
    item.is_fast_server = s.is_fast_server.value_or(0);
    item.is_gaming = s.is_gaming.value_or(0);
    item.is_online_stream = s.is_online_stream.value_or(0);
    return item;
}

LoginData to_login_data(const api::SignUpResponseData& data, const Clock& clock) {
    LoginData out;
    // Without user info the whole `UserInfo` keeps its defaults, the user type included, although
    // that value sits beside the user in the reply. The servers are still listed.
    if (data.user_info) {
        const api::UserData& user = *data.user_info;
        UserInfo& u = out.user_info;
        u.user_name = user.user_name.value_or("");
        u.user_type = data.user_type.value_or(0);
        u.is_user_expired = user.is_user_expired.value_or(false);
        // These three are passed on as they stand, without a default.
        u.expire_in_days = user.expire_in_days;
        u.validity_date = user.validity_date;
        u.subscription_end_action = user.subscription_end_action;
        // Computed at the time of the call, so the same stored data can give another result the
        // next day.
        u.is_expired = subscription::is_subscription_expired(user, clock.now, clock.zone);
        u.days_remaining = subscription::days_remaining(user, clock.now, clock.zone);
        u.expiry_date_text = subscription::expiry_date_text(user);
    }
    if (data.servers) {
        for (const auto& server : *data.servers)
            if (auto item = to_server_item(server)) out.servers.push_back(std::move(*item));
    }
    // The sort is stable, so servers of equal priority, such as several without one, keep the
    // order in which the service listed them.
    std::stable_sort(out.servers.begin(), out.servers.end(),
                     [](const ServerItem& a, const ServerItem& b) { return a.priority < b.priority; });
    return out;
}

std::string login_data_body(const LoginData& data) {
    std::string out;
    json::Writer w(out);
    write_login_data(w, data);
    return out;
}

// The "loginData" key is always written, with null when there is no account, so a reader can rely
// on its presence.
std::string login_result_body(const LoginResult& result) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("isLoginSuccess", result.is_login_success).key("loginData");
    if (result.login_data)
        write_login_data(w, *result.login_data);
    else
        w.null();
    w.end_object();
    return out;
}

}  // namespace qirv::app
