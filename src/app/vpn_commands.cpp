/*
 * Carries out the VPN commands as coroutines that share the context's store, which holds the
 * login, the preferences and the record of the last connection, and its backend, which holds the
 * tunnel. A connect reads the login, obtains a configuration according to the VPN type, hands the
 * stored preferences to the backend, starts the tunnel and then writes the record. A disconnect
 * stops the tunnel first and uses that record to tell the service which server was left. The
 * preference getters read the store and not the backend, so they show what the next connect will
 * apply.
 */
#include "app/vpn_commands.h"

#include "api/account_requests.h"
#include "api/request.h"
#include "core/log.h"
#include "crypto/aes.h"
#include "json/describe.h"
#include "runtime/task.h"
#include "text/base64.h"
#include "text/ip.h"
#include "text/utf8.h"
#include "vpn/status.h"

#include <limits>

namespace qirv::app {
namespace {

const log::Target vlog{"qirv_lib::vpn::commands"};

constexpr std::string_view NOT_LOGGED_IN = "Not logged in";
// Used when the stored value is missing, negative or not an integer; a stored integer outside the
// range is clamped instead.
constexpr std::uint64_t DEFAULT_CONNECT_TIMEOUT_SECS = 60;

std::string key(std::string_view k) { return std::string(k); }

// A JSON integer that fits 64 signed bits.
std::optional<std::int64_t> stored_i64(const nlohmann::json& object, std::string_view k) {
    auto it = object.find(key(k));
    if (it == object.end()) return std::nullopt;
    // The unsigned test has to come first, because nlohmann's is_number_integer is also true for
    // unsigned values. Without it, a number above the signed maximum would be converted to a
    // wrong, negative identifier.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// Letters, digits, dots and hyphens only, which keeps spaces, quotes and line breaks out of the
// profile. A leading hyphen is refused because on a command line such a host would read as an
// option. IPv6 addresses fail here on their colons and are left to parse_ip in
// split_server_address.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.front() == '-' || host.size() > 253) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_port(std::string_view port) {
    // The length limit also bounds the sum below: five digits give at most 99999, so it cannot
    // overflow. "443" builds up as 4, 44, 443 and passes, "70000" is refused by the range test,
    // and "000443" is refused for its length alone.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Replaces in place, from left to right. `from` must not be empty, since an empty text matches at
// every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Steps over the inserted text, so a replacement that itself contains `from` is not
        // expanded again.
        pos += to.size();
    }
}

// Finds the first line whose first word is "remote", returned with its indentation but without a
// trailing carriage return. The space in the search text matters: it keeps longer directives such
// as "remote-cert-tls" from matching. The result is only logged, so a profile without such a line
// is still used.
std::optional<std::string> first_remote_line(std::string_view profile) {
    std::size_t pos = 0;
    while (pos <= profile.size()) {
        std::size_t end = profile.find('\n', pos);
        std::string_view line = profile.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t first = line.find_first_not_of(" \t\v\f\r");
        if (first != std::string_view::npos && line.substr(first).starts_with("remote ")) return std::string(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

std::string debug_option(const std::optional<std::int32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string debug_option(const std::optional<std::string>& v) {
    return v ? "Some(" + json::debug_quoted(*v) + ")" : "None";
}

// Chooses the request by VPN type: 1 and 6 are OpenVPN, 4 is Shadowsocks, and every other number
// falls through to WireGuard. Type 2 needs no download, and both callers deal with it before they
// get here. The strings are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<Result<api::WgConfigResponse>> download_for_type(api::ApiContext api, std::string base,
                                                                 std::string username, std::string password,
                                                                 std::int64_t vpn_type, std::int64_t server_id,
                                                                 std::int64_t ip_id, std::int32_t connection_type) {
    if (vpn_type == 1 || vpn_type == 6)
        co_return co_await api::download_openvpn_profile(std::move(api), std::move(base), std::move(username),
                                                         std::move(password), server_id, ip_id, connection_type);
    if (vpn_type == 4)
        co_return co_await api::download_shadowsocks_profile(std::move(api), std::move(base), std::move(username),
                                                             std::move(password), server_id, ip_id, connection_type);
    co_return co_await api::download_wireguard_profile(std::move(api), std::move(base), std::move(username),
                                                       std::move(password), server_id, ip_id, connection_type);
}

// Tells the service that the user left the server; the outcome is dropped.
asio::awaitable<void> notify_disconnect(api::ApiContext api, std::string base, std::string username,
                                        std::string password, std::int64_t vpn_type, std::int64_t server_id,
                                        std::int64_t ip_id) {
    // A connection type of 0 turns the same request into the notice of leaving; vpn_connect passes
    // 1.
    auto ignored = co_await download_for_type(std::move(api), std::move(base), std::move(username),
                                              std::move(password), vpn_type, server_id, ip_id, 0);
    (void)ignored;
}

std::string base_url(const AppContext& ctx) {
    auto stored = api::local_base_url_store(ctx.store);
    return api::read_temp_base_url(ctx.api, *stored);
}

// The reply of commands that have no value to return. Replies are JSON text, so an empty string
// would not do.
constexpr std::string_view NULL_REPLY = "null";

}  // namespace

// For example 0 and 5 become 10, 45 stays 45 and 900 becomes 300.
std::uint64_t clamp_connect_timeout(std::uint64_t secs) { return secs < 10 ? 10 : secs > 300 ? 300 : secs; }

std::uint64_t stored_connect_timeout(const nlohmann::json& object) {
    auto it = object.find(key(CONNECT_TIMEOUT_KEY));
    if (it == object.end()) return DEFAULT_CONNECT_TIMEOUT_SECS;
    if (it->is_number_unsigned()) return clamp_connect_timeout(it->get<std::uint64_t>());
    // A signed value can also be non-negative, so it is accepted here. A negative one must not
    // reach the cast, where it would become a huge number and be clamped to 300; it gets the
    // default of 60 instead.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return clamp_connect_timeout(static_cast<std::uint64_t>(it->get<std::int64_t>()));
    return DEFAULT_CONNECT_TIMEOUT_SECS;
}

// A missing entry or one that is not a boolean counts as off.
bool read_kill_switch_enabled(const AppContext& ctx) {
    auto object = store::load_store(ctx.store);
    auto it = object.find(key(KILL_SWITCH_KEY));
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

vpn::SplitPolicy read_split_policy(const AppContext& ctx) {
    auto object = store::load_store(ctx.store);
    auto it = object.find(key(SPLIT_POLICY_KEY));
    if (it == object.end()) return {};
    // A stored policy that cannot be read is treated like a missing one: the caller gets the
    // default policy and no error.
    auto policy = vpn::split_policy_from_value(*it);
    return policy ? std::move(*policy) : vpn::SplitPolicy{};
}

Result<ServerAddress> split_server_address(std::string_view ip) {
    std::string_view trimmed = text::trim_white_space(ip);
    if (trimmed.empty()) return err("Selected server has no IP address");
    // The last colon is the separator, so the colons inside an IPv6 host stay with the host. "host
    // : 1194" gives "host" and "1194", since both parts are trimmed again after the split.
    auto colon = trimmed.rfind(':');
    if (colon == std::string_view::npos) return err("server address '" + std::string(trimmed) + "' is missing a port");
    ServerAddress a{std::string(text::trim_white_space(trimmed.substr(0, colon))),
                    std::string(text::trim_white_space(trimmed.substr(colon + 1)))};
    bool host_ok = is_host_name(a.host) || text::parse_ip(a.host).has_value();
    // Only this failure carries the BadServerAddress kind. An empty text or a missing port gives a
    // plain error, which the early check in vpn_connect lets pass and which then ends the connect
    // after the download.
    if (!host_ok || !is_port(a.port))
        return err(CommandFailure::BadServerAddress,
                   "Selected server address '" + std::string(trimmed) + "' is not valid");
    return a;
}

Result<ServerAddress> find_selected_server(const AppContext& ctx, std::int64_t vpn_server_id, std::int64_t ip_id) {
    auto text = store::store_get_string(ctx.store, "login_response");
    if (!text) return err(std::string(NOT_LOGGED_IN));
    auto data = api::read_sign_up_response_data(*text);
    if (!data) return err("parse account data: " + data.failure.text());
    // Points into the parsed account data, so it is valid only while `data` lives; the address is
    // copied out before the return.
    const api::ServerInformation* chosen = nullptr;
    if (data.value->servers) {
        for (const auto& s : *data.value->servers)
            if (s.vpn_server_id == vpn_server_id && s.ip_id == ip_id) {
                chosen = &s;
                break;
            }
        // The second pass runs only after the whole list has been searched for an exact match, so
        // a later exact entry wins over an earlier one that shares just the server identifier.
        // With entries (7,1) and (7,2), a request for (7,2) gets the second and one for (7,9) gets
        // the first.
        if (!chosen)
            for (const auto& s : *data.value->servers)
                if (s.vpn_server_id == vpn_server_id) {
                    chosen = &s;
                    break;
                }
    }
    if (!chosen) return err("Selected server not found in account data");
    if (!chosen->ip) return err("Selected server has no IP address");
    return split_server_address(*chosen->ip);
}

Result<vpn::VpnConfig> assemble_openvpn_profile(const AppContext& ctx, std::string_view payload,
                                                const std::string& username, const std::string& password,
                                                std::int64_t vpn_server_id, std::int64_t ip_id) {
    // The payload has already been decrypted and is still Base64 text; white space such as line
    // breaks is removed before decoding.
    auto bytes = text::base64_decode(crypto::strip_whitespace(payload));
    if (!bytes) return err("openvpn inner base64: " + bytes.error().message);
    std::string profile(bytes->begin(), bytes->end());
    if (auto bad = text::check_utf8(profile)) return err("openvpn profile utf-8: " + bad->describe());
    QIRV_TRY(auto server, find_selected_server(ctx, vpn_server_id, ip_id));
    vlog.info("VPN(ovpn): assembling profile — server={} ip_id={} endpoint={}:{} template_bytes={}", vpn_server_id,
              ip_id, server.host, server.port, profile.size());
    // Both host tokens receive the same address. The values come from split_server_address, whose
    // checks matter here because the text becomes part of the profile's directives.
    replace_all(profile, "remoteServerIP", server.host);
    replace_all(profile, "remoteIP", server.host);
    replace_all(profile, "remotePort", server.port);
    if (profile.find("remoteIP") != std::string::npos || profile.find("remotePort") != std::string::npos)
        vlog.warn("VPN(ovpn): profile still contains unresolved placeholders after substitution — the .ovpn "
                  "template may use different tokens");
    if (auto line = first_remote_line(profile))
        vlog.info("VPN(ovpn): resolved remote line -> {}", *line);
    else
        vlog.warn("VPN(ovpn): no `remote` line found in resolved profile");
    return vpn::VpnConfig{vpn::OpenVpnConfig{std::move(profile), username, password}};
}

asio::awaitable<CommandReply> vpn_connect(Ctx ctx, std::int64_t vpn_server_id, std::int64_t ip_id,
                                          std::int64_t vpn_type) {
    // The login is read once and copied, so the download, the decryption and the tunnel all use
    // the same credentials even if the store changes while the coroutine is suspended.
    auto username = store::store_get_string(ctx->store, "logged_user_name");
    if (!username) co_return err(std::string(NOT_LOGGED_IN));
    auto password = store::store_get_string(ctx->store, "logged_user_password");
    if (!password) co_return err(std::string(NOT_LOGGED_IN));
    vlog.info("VPN: connect requested — type={} server={} ip_id={}", vpn_type, vpn_server_id, ip_id);

    std::optional<vpn::VpnConfig> config;
    // Type 2 is built from the stored address and login alone, so any lookup failure ends the
    // connect here.
    if (vpn_type == 2) {
        auto server = find_selected_server(*ctx, vpn_server_id, ip_id);
        if (!server) co_return std::move(server).error();
        vlog.info("VPN(occ): no download — endpoint {}:{}, using stored creds", server->host, server->port);
        config = vpn::VpnConfig{vpn::OpenConnectConfig{server->host, server->port, *username, *password}};
    } else {
        const bool openvpn = vpn_type == 1 || vpn_type == 6;
        // The address goes into the profile: a bad one stops the connect
        // before anything is downloaded. Other failures of the lookup come
        // after the download, in the profile's assembly.
        if (openvpn) {
            auto server = find_selected_server(*ctx, vpn_server_id, ip_id);
            if (!server && server.error().is(CommandFailure::BadServerAddress))
                co_return std::move(server).error();
        }
        std::string base = base_url(*ctx);
        vlog.info("VPN: downloading config from {}", base);
        api::ApiContext api = ctx->api;
        auto reply = co_await download_for_type(std::move(api), base, *username, *password, vpn_type, vpn_server_id,
                                                ip_id, 1);
        if (!reply) co_return std::move(reply).error();
        vlog.info("VPN: config download response — code={} msg={} data_len={}", debug_option(reply->code),
                  debug_option(reply->message), reply->data ? reply->data->size() : 0);
        // The code is optional, and an absent one compares unequal to 200, so a reply without a
        // code is also treated as a failure.
        if (reply->code != 200) {
            std::string error = reply->message ? *reply->message : std::string("Config download failed");
            if (reply->code == 426) error = api::upgrade_required_error(error);
            co_return err(std::move(error));
        }
        if (!reply->data) co_return err("Empty config payload");
        auto text = crypto::decrypt_payload(*username, *password, *reply->data);
        if (!text) co_return std::move(text).error();
        vlog.info("VPN: decrypted config payload ({} bytes)", text->size());
        // An OpenVPN payload is a template that still needs the server's address; any other
        // payload goes to the context's parser as it is.
        Result<vpn::VpnConfig> built = openvpn
                                           ? assemble_openvpn_profile(*ctx, *text, *username, *password, vpn_server_id, ip_id)
                                           : ctx->parse_vpn_config(*text);
        if (!built) co_return std::move(built).error();
        config = std::move(*built);
    }

    // The reference stays usable across the suspensions below because `ctx`, held by this
    // coroutine, keeps the context alive. The three preferences are sent before connect so that
    // they are in place when the tunnel starts; a refusal is logged and the connect goes on.
    auto& backend = *ctx->vpn.backend;
    bool kill_switch = read_kill_switch_enabled(*ctx);
    if (auto r = co_await backend.set_kill_switch(kill_switch); !r)
        vlog.warn("VPN: backend refused the kill switch preference: {}", r.error().message);
    auto policy = read_split_policy(*ctx);
    if (auto r = co_await backend.set_split_policy(std::move(policy)); !r)
        vlog.warn("VPN: backend refused the split policy: {}", r.error().message);
    vpn::ConnectTimeout timeout = std::chrono::seconds(stored_connect_timeout(store::load_store(ctx->store)));
    if (auto r = co_await backend.set_connect_timeout(timeout); !r)
        vlog.warn("VPN: backend refused the connect timeout: {}", r.error().message);

    vpn::VpnConfig chosen = std::move(*config);
    auto connected = co_await backend.connect(std::move(chosen));
    if (!connected) co_return std::move(connected).error();

    // Written only after the connect succeeded, because vpn_disconnect takes these three values as
    // the server to report. A failed attempt leaves the previous record as it was.
    auto saved = store::update_store(ctx->store, [&](nlohmann::json& object) {
        object[key(LAST_SERVER_ID_KEY)] = vpn_server_id;
        object[key(LAST_IP_ID_KEY)] = ip_id;
        object[key(LAST_VPN_TYPE_KEY)] = vpn_type;
    });
    // The tunnel is up: failing here would make the interface retry into
    // "Already connected". Only the disconnect notice is lost.
    if (!saved) vlog.warn("VPN: connected, but the connection record was not saved: {}", saved.error().message);
    co_return std::string(NULL_REPLY);
}

asio::awaitable<CommandReply> vpn_status(Ctx ctx) {
    auto status = co_await ctx->vpn.backend->status();
    co_return vpn::vpn_status_to_json(status);
}

asio::awaitable<CommandReply> vpn_disconnect(Ctx ctx) {
    // The tunnel is stopped before anything is reported. If that fails, the record stays in the
    // store, so a later disconnect can still send the notice.
    auto done = co_await ctx->vpn.backend->disconnect();
    if (!done) co_return std::move(done).error();
    auto username = store::store_get_string(ctx->store, "logged_user_name");
    auto password = store::store_get_string(ctx->store, "logged_user_password");
    auto object = store::load_store(ctx->store);
    auto server_id = stored_i64(object, LAST_SERVER_ID_KEY);
    auto ip_id = stored_i64(object, LAST_IP_ID_KEY);
    // A record without a type counts as 5, which download_for_type sends to the WireGuard request.
    std::int64_t vpn_type = stored_i64(object, LAST_VPN_TYPE_KEY).value_or(5);
    // The notice needs the login as well as the record, so the stored credentials must still be
    // there when this runs. If any of the four is missing, nothing is sent or cleared and the
    // command still succeeds.
    if (username && password && server_id && ip_id) {
        if (vpn_type == 2) {
            vlog.info("VPN(occ): disconnect — no endpoint to notify");
        } else {
            auto notice = notify_disconnect(ctx->api, base_url(*ctx), *username, *password, vpn_type, *server_id, *ip_id);
            // Runs on its own, so the reply does not wait for the service. The notice holds its
            // own copies of the login and identifiers, which is why the record can be erased
            // straight away.
            rt::spawn(ctx->runtime, std::move(notice));
            // One notice per connection: later disconnects (every quit and
            // sign-out) must not report the old server again.
            auto cleared = store::update_store(ctx->store, [](nlohmann::json& o) {
                o.erase(key(LAST_SERVER_ID_KEY));
                o.erase(key(LAST_IP_ID_KEY));
                o.erase(key(LAST_VPN_TYPE_KEY));
            });
            if (!cleared) vlog.warn("VPN: the last connection could not be forgotten: {}", cleared.error().message);
        }
    }
    co_return std::string(NULL_REPLY);
}

asio::awaitable<CommandReply> vpn_set_kill_switch(Ctx ctx, bool enabled) {
    auto r = co_await ctx->vpn.backend->set_kill_switch(enabled);
    if (!r) co_return std::move(r).error();
    auto saved = store::update_store(ctx->store, [&](nlohmann::json& o) { o[key(KILL_SWITCH_KEY)] = enabled; });
    if (!saved) co_return std::move(saved).error();
    vlog.info("VPN(ks): kill switch preference set to {}", enabled ? "true" : "false");
    co_return std::string(NULL_REPLY);
}

asio::awaitable<CommandReply> vpn_set_split_policy(Ctx ctx, vpn::SplitPolicy policy) {
    // The backend consumes the copy; the original is needed afterwards for the store and the log
    // line.
    vpn::SplitPolicy copy = policy;
    auto r = co_await ctx->vpn.backend->set_split_policy(std::move(copy));
    if (!r) co_return std::move(r).error();
    auto value = vpn::split_policy_to_value(policy);
    if (!value) co_return err("serialize split policy: " + value.error().message);
    auto saved = store::update_store(ctx->store, [&](nlohmann::json& o) { o[key(SPLIT_POLICY_KEY)] = *value; });
    if (!saved) co_return std::move(saved).error();
    vlog.info("VPN(split): policy set — default={} nets={} apps={}",
              policy.default_action == vpn::SplitAction::Tunnel ? "Tunnel" : "Bypass", policy.nets.size(),
              policy.apps.size());
    co_return std::string(NULL_REPLY);
}

asio::awaitable<CommandReply> vpn_get_split_policy(Ctx ctx) {
    co_return vpn::split_policy_to_json(read_split_policy(*ctx));
}

asio::awaitable<CommandReply> vpn_set_connect_timeout(Ctx ctx, std::uint64_t secs) {
    // Clamped once, so the backend, the store and the reply all carry the same number: a request
    // for 5 is applied, saved and answered as 10.
    std::uint64_t clamped = clamp_connect_timeout(secs);
    vpn::ConnectTimeout timeout = std::chrono::seconds(clamped);
    auto r = co_await ctx->vpn.backend->set_connect_timeout(timeout);
    if (!r) co_return std::move(r).error();
    auto saved = store::update_store(ctx->store, [&](nlohmann::json& o) { o[key(CONNECT_TIMEOUT_KEY)] = clamped; });
    if (!saved) co_return std::move(saved).error();
    vlog.info("VPN: connect timeout set to {}s", clamped);
    co_return std::to_string(clamped);
}

asio::awaitable<CommandReply> vpn_get_connect_timeout(Ctx ctx) {
    co_return std::to_string(stored_connect_timeout(store::load_store(ctx->store)));
}

}  // namespace qirv::app
