// The flow's pure parts: PKCE values, encodings, the authorisation URL, the
// redirect's request line and query, the pages, the token reply and the ID
// token's claims.

#include "google_oauth/oauth.h"
#include "google_oauth/stand_in_google.h"

#include <gtest/gtest.h>

#include <set>

namespace qirv::google_oauth::test {
namespace {

// Calls the building blocks of a sign-in one at a time with set input and compares exact texts,
// without a listener or a runtime. They follow the path of the data: random values and their hash
// go into the address, the redirect's line is cut into a target and pairs and judged, and the
// token reply yields an ID token whose claims give the e-mail address. The token tests build their
// own tokens and check them against a fixed time. The helper here accepts the 64 base64url
// characters but not "=" padding, and lets an empty string pass.
bool all_base64url(const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// The argument counts bytes, not characters. Each character carries six bits and nothing is
// padded, so the length is the bit count divided by six, rounded up: 64 bytes give 86, 32 give 43.
TEST(Pkce, RandomValuesHaveTheirLengthsAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string verifier = random_base64url(64);
        EXPECT_EQ(verifier.size(), 86u);
        EXPECT_TRUE(all_base64url(verifier)) << verifier;
        // insert() reports false for a value already in the set, so a repeat among the twenty
        // fails here.
        EXPECT_TRUE(seen.insert(verifier).second);
    }
    EXPECT_EQ(random_base64url(32).size(), 43u);
    std::string token = random_login_token();
    EXPECT_EQ(token.size(), 16u);
    EXPECT_TRUE(all_base64url(token));
    EXPECT_NE(token, random_login_token());
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The length doesn't follow the verifier: a SHA-256 digest is 32 bytes whatever goes in, so 86
    // characters also lead to 43.
    EXPECT_EQ(pkce_challenge(random_base64url(64)).size(), 43u);
}

// A space becomes a plus sign. Other characters outside the kept ones are written byte by byte as
// a percent sign and two upper-case hex digits, so a two-byte UTF-8 letter turns into two such
// groups, and even "~" is encoded.
TEST(Encoding, FormEncodingKeepsOnlyTheUnreservedFew) {
    EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
    EXPECT_EQ(form_urlencode("openid email profile"), "openid+email+profile");
    EXPECT_EQ(form_urlencode("http://127.0.0.1:5000"), "http%3A%2F%2F127.0.0.1%3A5000");
    EXPECT_EQ(form_urlencode("~!a+b=c&\xc3\xa9"), "%7E%21a%2Bb%3Dc%26%C3%A9");
    // Names are encoded like values, and an empty value keeps its equals sign.
    EXPECT_EQ(form_body({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");
}

TEST(Encoding, PercentDecoding) {
    // A percent sign without two hex digits after it stays as it is, and decoding goes on with the
    // next character. In "%%41" the first sign is followed by "%4" and is kept, then "%41" becomes
    // "A", which gives "%A". Hex digits count in either case, and a plus sign becomes a space.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a%2Fb+c", "a/b c"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"%", "%"},
        {"100%", "100%"},
        {"%41%4a%4A", "AJJ"},
        {"%2", "%2"},
        {"%%41", "%A"},
        {"%C3%A9", "\xc3\xa9"},
        {"%FF", "\xef\xbf\xbd"},  // not UTF-8: the replacement character
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(AuthorisationUrl, NinePairsInOrderAfterTheEndpoint) {
    GoogleSettings s;
    s.auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
    s.client_id = std::string(TEST_CLIENT_ID);
    // The redirect address is passed in plain and encoded while the URL is built, so callers must
    // not encode it beforehand.
    auto url = authorisation_url(s, redirect_uri(53682), "CHALLENGE-43", "STATE_43");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, "https://accounts.google.com/o/oauth2/v2/auth?client_id=" + std::string(TEST_CLIENT_ID) +
                        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682&response_type=code"
                        "&scope=openid+email+profile&code_challenge=CHALLENGE-43&code_challenge_method=S256"
                        "&state=STATE_43&access_type=online&prompt=select_account");
    // No slash follows the port. The token request has to repeat this text, so its form matters.
    EXPECT_EQ(redirect_uri(1), "http://127.0.0.1:1");

    // Without a scheme the address is refused, and the error quotes it as it was given.
    s.auth_url = "accounts.google.com/o/oauth2/v2/auth";
    auto bad = authorisation_url(s, redirect_uri(1), "c", "s");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Bad auth URL: invalid URL: accounts.google.com/o/oauth2/v2/auth");
}

TEST(Pages, ExactLengthsAndAnswerHead) {
    // Byte counts of the whole pages. Any change to the HTML text moves them, and with the failure
    // page also the length in the answer head below.
    EXPECT_EQ(page_html(Page::failure).size(), 489u);
    EXPECT_EQ(page_html(Page::success).size(), 491u);
    EXPECT_NE(page_html(Page::success).find("<h1>Sign-in complete</h1><p>You can close this tab and return to Qirv.</p>"),
              std::string::npos);
    EXPECT_NE(page_html(Page::failure).find("color:#f28b82}p{"), std::string::npos);
    // The length in the head must equal the size of the page that follows the blank line, here
    // 489. The connection is announced as closing after this one answer.
    EXPECT_EQ(page_answer(Page::failure),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 489\r\nConnection: "
              "close\r\n\r\n" +
                  page_html(Page::failure));
    EXPECT_TRUE(page_html(Page::success).starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><title>Qirv"));
}

TEST(Redirect, RequestLineAndTarget) {
    EXPECT_EQ(request_line("GET /?a=b HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /?a=b HTTP/1.1");
    // A carriage return alone doesn't end the line. The result is empty rather than an error,
    // since the line feed may still be on its way.
    EXPECT_EQ(request_line("GET /?a=b HTTP/1.1\r"), std::nullopt);
    // A byte that is not UTF-8 is replaced by the three-byte replacement character, so the line
    // can be handled as text from here on.
    EXPECT_EQ(request_line("GET /\xff HTTP/1.1\r\n"), "GET /\xef\xbf\xbd HTTP/1.1");

    // The target is the second word between blanks, tabs included. Leading blanks are skipped, the
    // method is not looked at and the version may be absent. A line with fewer than two words has
    // no target.
    struct Case {
        std::string line;
        std::optional<std::string> target;
    } cases[] = {
        {"GET /?code=1 HTTP/1.1", "/?code=1"},
        {"POST   /x?y=z\tHTTP/1.0", "/x?y=z"},   // any method, runs of blanks
        {"GET /only", "/only"},
        {"  GET  /lead", "/lead"},
        {"GET", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        // The target is still encoded at this point. Decoding it before it is split would turn an
        // encoded "&" or "=" into a separator.
        auto t = request_target(c.line);
        if (c.target) {
            ASSERT_TRUE(t) << c.line;
            EXPECT_EQ(*t, *c.target) << c.line;
        } else {
            ASSERT_FALSE(t) << c.line;
            EXPECT_EQ(t.error().message, "Malformed request line.");
        }
    }
}

TEST(Redirect, QueryPairs) {
    using P = std::map<std::string, std::string>;
    // Each piece is split at its first equals sign, so "a=b=c" gives "b=c" for "a". A piece
    // without one, like "code-only", is dropped, while "flag=" stays with an empty value and "=v"
    // with an empty name. Of two equal names the later wins, hence "y" for the state.
    EXPECT_EQ(redirect_parameters("/?code=a%2Fb+c&state=x&state=y&code-only&flag=&=v&a=b=c"),
              (P{{"code", "a/b c"}, {"state", "y"}, {"flag", ""}, {"", "v"}, {"a", "b=c"}}));
    EXPECT_EQ(redirect_parameters("/favicon.ico"), P{});
    // The query starts at the first question mark, and a later one is part of a value.
    EXPECT_EQ(redirect_parameters("/cb?x=1?y=2"), (P{{"x", "1?y=2"}}));
    // Names are decoded as well as values, so "st%61te" counts as "state".
    EXPECT_EQ(redirect_parameters("/?code=%zz&st%61te=s"), (P{{"code", "%zz"}, {"state", "s"}}));
}

// Code and state are looked at first. If both are there, the state alone decides and an error
// beside them is ignored. Only if one is missing does an error value matter, and without one the
// redirect is reported as incomplete. An empty code still counts as present.
TEST(Redirect, OutcomeByCodeStateAndError) {
    using P = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        P params;
        // None means that a refusal with the text in error is expected.
        std::optional<std::string> code;
        std::string error;
        Page page;
    } cases[] = {
        {"code and state", {{"code", "C"}, {"state", "S"}}, "C", "", Page::success},
        {"empty code", {{"code", ""}, {"state", "S"}}, "", "", Page::success},
        {"error beside code and state", {{"code", "C"}, {"state", "S"}, {"error", "x"}}, "C", "", Page::success},
        {"only error", {{"error", "access_denied"}}, std::nullopt, "Google returned error: access_denied", Page::failure},
        {"error and code", {{"error", "e"}, {"code", "C"}}, std::nullopt, "Google returned error: e", Page::failure},
        {"foreign state", {{"code", "C"}, {"state", "T"}}, std::nullopt, "OAuth state mismatch \u2014 possible CSRF.",
         Page::failure},
        {"nothing", {}, std::nullopt, "Redirect missing code/state.", Page::failure},
        {"code alone", {{"code", "C"}}, std::nullopt, "Redirect missing code/state.", Page::failure},
    };
    for (const auto& c : cases) {
        // "S" is the state the flow is taken to have sent, so "T" in the table is a foreign one.
        auto o = judge_redirect(c.params, "S");
        EXPECT_EQ(o.page, c.page) << c.name;
        if (c.code) {
            ASSERT_TRUE(o.code) << c.name;
            EXPECT_EQ(*o.code, *c.code) << c.name;
        } else {
            ASSERT_FALSE(o.code) << c.name;
            EXPECT_EQ(o.code.error().message, c.error) << c.name;
        }
    }
}

TEST(TokenReply, ReadAndJudged) {
    // An error in the reply wins even when an ID token stands beside it. A null field is treated
    // like an absent one, for the description as for the token. Reading errors name the place: in
    // {"id_token":5} the 5 is the thirteenth character, hence column 13. A repeated field is
    // refused instead of letting the last one win.
    struct Case {
        const char* body;
        std::string result;  // the ID token, or the error text (a prefix when `prefix`)
        bool ok;
        bool prefix = false;
    } cases[] = {
        {R"({"id_token":"a.b.c","access_token":"x","expires_in":3599})", "a.b.c", true},
        {R"({"error":"invalid_grant","error_description":"Bad Request"})",
         "Google token error: invalid_grant \u2014 Bad Request", false},
        {R"({"error":"invalid_grant"})", "Google token error: invalid_grant", false},
        {R"({"error":"invalid_grant","error_description":null,"id_token":"a.b.c"})", "Google token error: invalid_grant",
         false},
        {R"({"id_token":null})", "No id_token in response.", false},
        {R"({})", "No id_token in response.", false},
        {R"(not json)", "expected ident at line 1 column 2", false},
        {R"([])", "invalid type: sequence, expected struct TokenResponse at line 1 column 0", false},
        {R"({"id_token":5})", "invalid type: integer `5`, expected a string at line 1 column 13", false},
        {R"({"error":"a","error":"b"})", "duplicate field `error`", false},
    };
    for (const auto& c : cases) {
        auto read = read_token_response(c.body);
        // The two stages are joined into one result: a reply that can't be read keeps its reading
        // error, and only a readable one is judged.
        Result<std::string> r = read ? id_token_of(*read) : Result<std::string>(read.error());
        ASSERT_EQ(bool(r), c.ok) << c.body;
        EXPECT_EQ(r ? *r : r.error().message, c.result) << c.body;
    }
}

class IdToken : public ::testing::Test {
protected:
    // Times in the cases are set against this value: 1780000600 is ten minutes ahead, 1779999999
    // one second past.
    const std::chrono::system_clock::time_point now{std::chrono::seconds(1780000000)};
    // Must stay below now, because members are initialised in the order of their declaration and
    // this one uses it.
    IdTokenCheck check{std::string(TEST_ISSUER), std::string(TEST_CLIENT_ID), now};

    // Starts from a set of claims that passes and applies the changes on top, so a case names only
    // what differs.
    nlohmann::json claims(nlohmann::json changes = nlohmann::json::object()) {
        nlohmann::json c = {{"iss", TEST_ISSUER}, {"aud", TEST_CLIENT_ID}, {"exp", 1780000600},
                            {"email", "x@example.com"}, {"email_verified", true}};
        for (const auto& [k, v] : changes.items()) {
            // Null stands for "leave this claim out", so a claim that is itself null can't be
            // built this way.
            if (v.is_null())
                c.erase(k);
            else
                c[k] = v;
        }
        return c;
    }
    Result<std::string> email(const nlohmann::json& c) { return email_from_id_token(id_token_with(c), check); }
};

TEST_F(IdToken, ClaimsDecideTheResult) {
    const std::string unverified =
        "This Google account's e-mail address is not verified; verify it with Google and try again.";
    const std::string other_app = "id_token was issued for another application.";
    const std::string wrong_issuer = "id_token was not issued by https://accounts.google.com.";
    // The expiry must lie after now: 1780000000 is refused as already expired, while 1780000000.5
    // passes, so the fraction is not cut off. A missing or textual expiry counts as expired. The
    // audience may be a text or an array that holds the client id. A missing email_verified is
    // accepted, and false is refused both as a boolean and as text.
    struct Case {
        const char* name;
        nlohmann::json changes;
        std::string result;
        bool ok;
    } cases[] = {
        {"all in order", {}, "x@example.com", true},
        {"issuer without scheme", {{"iss", "accounts.google.com"}}, "x@example.com", true},
        {"audience in an array", {{"aud", {"other", TEST_CLIENT_ID}}}, "x@example.com", true},
        {"no email_verified claim", {{"email_verified", nullptr}}, "x@example.com", true},
        {"email_verified as text", {{"email_verified", "true"}}, "x@example.com", true},
        {"fractional expiry ahead", {{"exp", 1780000000.5}}, "x@example.com", true},
        {"other issuer", {{"iss", "https://evil.example"}}, wrong_issuer, false},
        {"no issuer", {{"iss", nullptr}}, wrong_issuer, false},
        {"other audience", {{"aud", "someone-else.apps.googleusercontent.com"}}, other_app, false},
        {"audience array without us", {{"aud", {"a", "b"}}}, other_app, false},
        {"no audience", {{"aud", nullptr}}, other_app, false},
        {"expired", {{"exp", 1779999999}}, "id_token has expired.", false},
        {"expiring now", {{"exp", 1780000000}}, "id_token has expired.", false},
        {"expiry as text", {{"exp", "1780000600"}}, "id_token has expired.", false},
        {"no expiry", {{"exp", nullptr}}, "id_token has expired.", false},
        {"no email", {{"email", nullptr}}, "id_token missing email claim.", false},
        {"email a number", {{"email", 5}}, "id_token missing email claim.", false},
        {"unverified", {{"email_verified", false}}, unverified, false},
        {"unverified as text", {{"email_verified", "false"}}, unverified, false},
    };
    for (const auto& c : cases) {
        // Every case gets a fresh set of claims, so its own change alone decides the result.
        auto r = email(claims(c.changes));
        ASSERT_EQ(bool(r), c.ok) << c.name << ": " << (r ? *r : r.error().message);
        EXPECT_EQ(r ? *r : r.error().message, c.result) << c.name;
    }
}

TEST_F(IdToken, MalformedTokens) {
    // These claims pass on their own, so the cases built on this payload fail because of the
    // characters added to it.
    const std::string payload = base64url(claims().dump());
    // Padding and the plus sign of ordinary base64 are both refused. An empty payload decodes to
    // nothing and fails only as JSON. JSON that is not an object is reported as a missing e-mail,
    // even a string that looks like an address. The last two cases carry no issuer or audience
    // either, yet the e-mail is what the error names.
    struct Case {
        std::string token;
        std::string error;  // a prefix
    } cases[] = {
        {"no-dot-at-all", "Malformed id_token (no payload)."},
        {"h." + payload + "=.s", "id_token base64: "},
        {"h." + payload + "+.s", "id_token base64: "},
        {"h.", "id_token json: EOF while parsing a value at line 1 column 0"},
        {"h." + base64url("{\"email\":") + ".s", "id_token json: "},
        {"h." + base64url("\"x@example.com\"") + ".s", "id_token missing email claim."},
        {"h." + base64url("null"), "id_token missing email claim."},
    };
    for (const auto& c : cases) {
        auto r = email_from_id_token(c.token, check);
        ASSERT_FALSE(r) << c.token;
        // Only the start is compared, as the decoder or the JSON parser may add its own details
        // behind it.
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.token << ": " << r.error().message;
    }
    // No signature part: the payload runs to the end.
    auto r = email_from_id_token("h." + payload, check);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "x@example.com");
}

}  // namespace
}  // namespace qirv::google_oauth::test
