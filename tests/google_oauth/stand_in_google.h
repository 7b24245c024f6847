#pragma once
// A stand-in for Google's two OAuth endpoints on loopback (HTTPS with the test
// authority off Windows, plain HTTP under wine, where the test server has no
// TLS):
//   GET  /o/oauth2/v2/auth  issues a code bound to the PKCE challenge and the
//                           redirect URI, and redirects the browser there
//                           with the code and the state;
//   POST /token             exchanges such a code once, only with the client's
//                           identifier and secret, the same redirect URI and
//                           the verifier whose SHA-256 is the challenge, for an
//                           ID token of the configured account.
//
//   StandInGoogle google;
//   ctx.settings = google.settings();
//   ctx.make_client = StandInGoogle::client_maker();

#include "google_oauth/oauth.h"
#include "http/test_server.h"
#include "text/base64.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qirv::google_oauth::test {

inline constexpr std::string_view TEST_CLIENT_ID =
    "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
inline constexpr std::string_view TEST_CLIENT_SECRET = "GOCSPX-testsecret0123456789abcdefgh";
inline constexpr std::string_view TEST_ISSUER = "https://accounts.google.com";

inline std::string base64url(std::string_view bytes) {
    return text::base64_encode(bytes, text::Base64Alphabet::url_safe, text::Base64Padding::none);
}

// An unsigned ID token carrying `claims` as its payload.
inline std::string id_token_with(const nlohmann::json& claims) {
    return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump()) + ".c2lnbmF0dXJl";
}

// The form pairs of a body, decoded.
inline std::map<std::string, std::string> form_pairs(const std::string& body) {
    return redirect_parameters("?" + body);
}

class StandInGoogle {
public:
    struct Grant {
        std::string challenge;
        std::string redirect_uri;
    };

    StandInGoogle() : server_(tls()) {
        server_.on_request([this](const qirv::test::RecordedRequest& r) { return handle(r); });
    }

    GoogleSettings settings() const {
        GoogleSettings s;
        s.auth_url = server_.url("/o/oauth2/v2/auth");
        s.token_url = server_.url("/token");
        s.client_id = std::string(TEST_CLIENT_ID);
        s.client_secret = std::string(TEST_CLIENT_SECRET);
        s.issuer = std::string(TEST_ISSUER);
        return s;
    }

    static std::function<std::shared_ptr<http::Client>()> client_maker() {
        return [] {
            http::ClientOptions o;
#if !defined(_WIN32)
            o.ca_file = qirv::test::test_ca_file();
#endif
            return http::make_client(o);
        };
    }

    // The account the next ID tokens name, and their claims beyond it.
    void set_account(std::string email, nlohmann::json extra_claims = nlohmann::json::object()) {
        std::lock_guard lock(mu_);
        email_ = std::move(email);
        extra_claims_ = std::move(extra_claims);
    }
    // The time the ID tokens' expiry counts from.
    void set_now(std::chrono::system_clock::time_point now) {
        std::lock_guard lock(mu_);
        now_ = now;
    }
    // Replaces the token endpoint's answer (after the request is recorded).
    void answer_token_with(std::function<qirv::test::Reply()> reply) {
        std::lock_guard lock(mu_);
        token_reply_ = std::move(reply);
    }

    // A code as the authorisation endpoint would issue it.
    std::string issue_code(const std::string& challenge, const std::string& redirect_uri) {
        std::lock_guard lock(mu_);
        std::string code = "4/code-" + std::to_string(++codes_issued_);
        grants_[code] = Grant{challenge, redirect_uri};
        return code;
    }

    // The token requests' form pairs, in order.
    std::vector<std::map<std::string, std::string>> token_requests() const {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& r : server_.requests())
            if (r.path == "/token") out.push_back(form_pairs(r.body));
        return out;
    }
    std::vector<qirv::test::RecordedRequest> requests() const { return server_.requests(); }
    qirv::test::TestServer& server() { return server_; }

private:
    static std::optional<qirv::test::TestServer::Tls> tls() {
#if !defined(_WIN32)
        return qirv::test::TestServer::test_tls();
#else
        return std::nullopt;
#endif
    }

    static qirv::test::Reply json_reply(const nlohmann::json& body, int status) {
        auto r = qirv::test::Reply::text(body.dump(), "application/json; charset=utf-8");
        r.status = status;
        return r;
    }
    static qirv::test::Reply refuse(std::string error, std::string description) {
        return json_reply({{"error", std::move(error)}, {"error_description", std::move(description)}}, 400);
    }

    qirv::test::Reply handle(const qirv::test::RecordedRequest& r) {
        if (r.method == "GET" && r.path == "/o/oauth2/v2/auth") {
            auto q = redirect_parameters(r.target);
            if (q["client_id"] != TEST_CLIENT_ID || q["response_type"] != "code" ||
                q["code_challenge_method"] != "S256")
                return qirv::test::Reply::text("bad authorisation request", "text/plain");
            std::string code = issue_code(q["code_challenge"], q["redirect_uri"]);
            // As Google does: the query right after the registered URI, scope last.
            return qirv::test::Reply::redirect(302, q["redirect_uri"] + "?state=" + form_urlencode(q["state"]) +
                                                        "&code=" + form_urlencode(code) +
                                                        "&scope=email+openid+profile");
        }
        if (r.method != "POST" || r.path != "/token") return refuse("not_found", "Unknown endpoint.");

        std::lock_guard lock(mu_);
        if (token_reply_) return token_reply_();
        const auto* type = r.header("Content-Type");
        if (!type || *type != "application/x-www-form-urlencoded") return refuse("invalid_request", "Form expected.");
        auto f = form_pairs(r.body);
        if (f["client_id"] != TEST_CLIENT_ID || f["client_secret"] != TEST_CLIENT_SECRET)
            return refuse("invalid_client", "Unauthorized");
        if (f["grant_type"] != "authorization_code") return refuse("unsupported_grant_type", "Bad grant type.");
        auto grant = grants_.find(f["code"]);
        if (grant == grants_.end()) return refuse("invalid_grant", "Malformed auth code.");
        Grant g = grant->second;
        grants_.erase(grant);  // a code is good once
        if (f["redirect_uri"] != g.redirect_uri) return refuse("redirect_uri_mismatch", "Bad Request");
        if (pkce_challenge(f["code_verifier"]) != g.challenge) return refuse("invalid_grant", "Invalid code verifier.");

        nlohmann::json claims = {{"iss", TEST_ISSUER}, {"aud", TEST_CLIENT_ID}, {"sub", "10769150350006150715113082367"},
                                 {"email", email_}, {"email_verified", true},
                                 {"iat", std::chrono::system_clock::to_time_t(now_)},
                                 {"exp", std::chrono::system_clock::to_time_t(now_) + 3600}};
        for (const auto& [k, v] : extra_claims_.items()) claims[k] = v;
        return json_reply({{"access_token", "ya29.stand-in"}, {"expires_in", 3599}, {"scope", "openid email profile"},
                           {"token_type", "Bearer"}, {"id_token", id_token_with(claims)}},
                          200);
    }

    mutable std::mutex mu_;
    std::string email_ = "someone@example.com";
    nlohmann::json extra_claims_ = nlohmann::json::object();
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
    std::function<qirv::test::Reply()> token_reply_;
    std::map<std::string, Grant> grants_;
    int codes_issued_ = 0;
    qirv::test::TestServer server_;
};

}  // namespace qirv::google_oauth::test
