// The token endpoint's reply and the ID token's claims.

#include "google_oauth/oauth.h"
#include "json/read.h"
#include "json/value.h"
#include "text/base64.h"

#include <array>
#include <cmath>

namespace qirv::google_oauth {
namespace {

// The last member of that name: a claim written twice counts as JSON readers
// that keep one value per key would take it.
const json::Value* member(const json::Value& object, std::string_view name) {
    // No early return, so that a later member of the same name replaces an earlier one. The
    // pointer leads into the object and is valid only as long as that is.
    const json::Value* found = nullptr;
    for (const json::Member& m : object.members)
        if (m.key == name) found = &m.value;
    return found;
}

bool issuer_accepted(const json::Value& claims, const std::string& issuer) {
    const json::Value* iss = member(claims, "iss");
    if (!iss || iss->kind != json::Value::Kind::string) return false;
    if (iss->string == issuer) return true;
    // Google documents its issuer with and without the scheme.
    constexpr std::string_view scheme = "https://";
    return issuer.starts_with(scheme) && iss->string == issuer.substr(scheme.size());
}

// "aud" may be one string or an array of them. In an array one matching entry is enough, and
// entries that are not strings are passed over.
bool audience_accepted(const json::Value& claims, const std::string& client_id) {
    const json::Value* aud = member(claims, "aud");
    if (!aud) return false;
    if (aud->kind == json::Value::Kind::string) return aud->string == client_id;
    if (aud->kind != json::Value::Kind::array) return false;
    for (const json::Value& item : aud->items)
        if (item.kind == json::Value::Kind::string && item.string == client_id) return true;
    return false;
}

// Whether "exp" (seconds since 1970) lies after `now`.
bool unexpired(const json::Value& claims, std::chrono::system_clock::time_point now) {
    // A missing or non-numeric "exp" counts as expired. There is no leeway: with "exp" 1000 the
    // token holds at 999.5 and has expired at 1000.
    const json::Value* exp = member(claims, "exp");
    if (!exp || !exp->is_number()) return false;
    const double now_secs =
        std::chrono::duration<double>(now.time_since_epoch()).count();
    switch (exp->kind) {
    case json::Value::Kind::unsigned_int: return static_cast<double>(exp->unsigned_int) > now_secs;
    case json::Value::Kind::signed_int: return static_cast<double>(exp->signed_int) > now_secs;
    // An infinite value would otherwise never expire.
    default: return std::isfinite(exp->floating) && exp->floating > now_secs;
    }
}

// Google marks an address it has not verified with "email_verified" false
// (a boolean, in older tokens the text "false").
bool marked_unverified(const json::Value& claims) {
    const json::Value* v = member(claims, "email_verified");
    // Only an explicit false refuses the address; a token without the claim passes.
    if (!v) return false;
    if (v->kind == json::Value::Kind::boolean) return !v->boolean;
    return v->kind == json::Value::Kind::string && v->string == "false";
}

}  // namespace

// Reads success and failure replies alike and leaves their meaning to id_token_of. A body that is
// not a JSON object, or a known field of the wrong type, is an error.
Result<TokenResponse> read_token_response(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return parsed.failure.to_error();
    const json::Value& v = *parsed.value;
    if (v.kind != json::Value::Kind::object)
        return json::Failure{json::invalid_type(v, "struct TokenResponse"), json::type_failure_position(v)}.to_error();

    TokenResponse reply;
    // Set by the callback when a value has the wrong type, since the error it returns has no place
    // for the position; empty if read_fields fails for another reason.
    std::optional<json::Position> at;
    static constexpr std::array<std::string_view, 3> fields = {"id_token", "error", "error_description"};
    auto seen = json::read_fields(v, fields, json::Source::text, [&](std::size_t k, const json::Value& value) -> json::Read<void> {
        auto text = json::read_option(value, json::read_string);
        if (!text) {
            at = json::type_failure_position(value);
            return std::move(text).error();
        }
        // k is the index into `fields`, so the order there and the choice here must change
        // together.
        std::optional<std::string>& slot = k == 0 ? reply.id_token : k == 1 ? reply.error : reply.error_description;
        slot = std::move(*text);
        return ok();
    });
    if (!seen) return json::Failure{seen.error().message, at}.to_error();
    return reply;
}

// An error wins even if an id_token came along. The description is used only beside an error, as
// in "Google token error: invalid_grant — Bad Request".
Result<std::string> id_token_of(const TokenResponse& reply) {
    if (reply.error) {
        std::string text = "Google token error: " + *reply.error;
        if (reply.error_description) text += " \u2014 " + *reply.error_description;
        return err(std::move(text));
    }
    if (!reply.id_token) return err("No id_token in response.");
    return *reply.id_token;
}

// Takes the payload, the middle of the three dot-separated parts, and answers its e-mail address
// only after issuer, audience and expiry have passed. The caller supplies the expected values and
// the current time in `check`.
Result<std::string> email_from_id_token(std::string_view id_token, const IdTokenCheck& check) {
    auto dot = id_token.find('.');
    if (dot == std::string_view::npos) return err("Malformed id_token (no payload).");
    std::string_view payload = id_token.substr(dot + 1);
    // Without a second dot, find gives npos and the rest of the token is the payload.
    payload = payload.substr(0, payload.find('.'));

    // JWT parts are base64url without padding, so the decoder is told to expect none.
    auto bytes = text::base64_decode(payload, text::Base64Alphabet::url_safe, text::Base64Padding::none);
    if (!bytes) return err("id_token base64: " + bytes.error().message);
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!parsed) return err("id_token json: " + parsed.failure.text());
    // Refers into `parsed`, as do the pointers that member() returns; `parsed` has to live until
    // the address is copied out.
    const json::Value& claims = *parsed.value;
    if (claims.kind != json::Value::Kind::object) return err("id_token missing email claim.");

    // The token came straight from the token endpoint over TLS, so its
    // signature is not checked; these claims are.
    if (!issuer_accepted(claims, check.issuer)) return err("id_token was not issued by " + check.issuer + ".");
    if (!audience_accepted(claims, check.client_id)) return err("id_token was issued for another application.");
    if (!unexpired(claims, check.now)) return err("id_token has expired.");

    const json::Value* email = member(claims, "email");
    if (!email || email->kind != json::Value::Kind::string) return err("id_token missing email claim.");
    // Checked last, so a missing address is reported as such and not as unverified.
    if (marked_unverified(claims))
        return err("This Google account's e-mail address is not verified; verify it with Google and try again.");
    return email->string;
}

}  // namespace qirv::google_oauth
