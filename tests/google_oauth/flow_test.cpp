// The browser flow against a test client on its loopback listener and the
// stand-in token endpoint, with an opener and a clock of the test's own.

#include "google_oauth/oauth.h"
#include "google_oauth/stand_in_google.h"
#include "hang_guard.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qirv::google_oauth::test {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using qirv::testing::HANG_GUARD;

const std::chrono::system_clock::time_point NOW{std::chrono::seconds(1780000000)};
const std::string EMAIL = "someone@example.com";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" in "a" gives "aa" and stops. The pattern must not be empty, because
// an empty one is found at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// Takes the request line without its line end. The blank line at the end closes the request head.
std::string http_request(const std::string& line) {
    return line + "\r\nHost: 127.0.0.1\r\nUser-Agent: test-browser\r\nAccept: text/html\r\n\r\n";
}

// A blocking test client on the flow's port.
class Browser {
public:
    // Throws if the connection fails. The socket belongs to the caller but is built on io_, so it
    // must be gone before the Browser is.
    tcp::socket connect(std::uint16_t port) {
        tcp::socket s(io_);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        return s;
    }
    // Sends the bytes and reads until the flow closes the connection.
    std::string exchange(std::uint16_t port, const std::string& bytes) {
        // The read returns only when the other side closes, so a test that gets an answer here has
        // also seen the connection end.
        auto s = connect(port);
        asio::write(s, asio::buffer(bytes));
        return read_to_end(s);
    }
    // Sends the bytes, ends the sending side, and reads what comes back.
    std::string send_and_end(std::uint16_t port, const std::string& bytes) {
        auto s = connect(port);
        asio::write(s, asio::buffer(bytes));
        // Ends only the sending direction: the flow sees the end of input, while an answer could
        // still come back on the same connection.
        s.shutdown(tcp::socket::shutdown_send);
        return read_to_end(s);
    }
    // Reads until an error, and the normal end of a connection is reported as one, hence the
    // overload that doesn't throw. The error is dropped, so a reset also just ends the text at
    // what had arrived by then.
    static std::string read_to_end(tcp::socket& s) {
        std::string out;
        std::error_code ec;
        asio::read(s, asio::dynamic_buffer(out), ec);
        return out;
    }
    // Any connect error counts as refused. If the connection succeeds, the socket closes again on
    // return without sending anything.
    bool refused(std::uint16_t port) {
        tcp::socket s(io_);
        std::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        return bool(ec);
    }

private:
    // Never run: the calls above block, so the context only serves to build sockets on.
    asio::io_context io_;
};

// The opener holds a pointer to the fixture and locks its mutex, so a test has to see each flow
// end through finish() before the fixture is destroyed.
class Flow : public ::testing::Test {
protected:
    Flow() : runtime(2, 1) {
        runtime.start();
        google.set_now(NOW);
        google.set_account(EMAIL);
        ctx.settings = google.settings();
        ctx.make_client = StandInGoogle::client_maker();
        ctx.now = [] { return NOW; };
        ctx.open_browser = [this](const std::string& url) -> Result<void> {
            std::lock_guard lock(mu);
            opened.push_back(url);
            changed.notify_all();
            // Checked only after the address is recorded, so start() still gets the address from
            // an opener that reports a failure.
            if (opener_error) return err(*opener_error);
            return ok();
        };
    }

    // One running flow and what its address told the test. The port stays 0 and the texts empty if
    // the browser was never opened.
    struct Started {
        rt::JoinHandle<Result<std::string>> handle;
        std::string url;
        std::uint16_t port = 0;
        // Stored decoded, which is why fill() encodes the state again.
        std::string redirect_uri, state, challenge;
    };

    // Starts a flow and waits until it has asked to open the browser.
    Started start(bool within_limit = false) {
        std::size_t before;
        {
            std::lock_guard lock(mu);
            // Counted before the flow is spawned. Counted afterwards, the new address might
            // already be included, and the wait below would never see the list grow.
            before = opened.size();
        }
        Started s;
        s.handle = rt::spawn(runtime.executor(),
                             within_limit ? google_oauth_sign_in_within_limit(ctx) : google_oauth_sign_in(ctx));
        std::unique_lock lock(mu);
        // The condition looks at the list itself, so an address recorded before the wait begins is
        // not missed. EXPECT is used because ASSERT can't return from a function with a result.
        EXPECT_TRUE(changed.wait_for(lock, HANG_GUARD, [&] { return opened.size() > before; }))
            << "the browser was not opened";
        if (opened.size() <= before) return s;
        // Flows are started one after another, each waited for here, so this entry belongs to the
        // flow just spawned. For the second of two flows, before is 1 and the entry is opened[1].
        s.url = opened[before];
        // The parser meant for the redirect also serves for this address: it takes what follows
        // the first question mark and decodes the values.
        auto q = redirect_parameters(s.url);
        s.redirect_uri = q["redirect_uri"];
        s.state = q["state"];
        s.challenge = q["code_challenge"];
        const std::string prefix = "http://127.0.0.1:";
        EXPECT_TRUE(s.redirect_uri.starts_with(prefix)) << s.redirect_uri;
        s.port = static_cast<std::uint16_t>(std::stoi(s.redirect_uri.substr(prefix.size())));
        return s;
    }

    // Waits no longer than HANG_GUARD, so a stuck flow doesn't hold up the test run.
    Result<std::string> finish(Started& s) { return s.handle.wait_for(HANG_GUARD); }

    // The redirect line with {S} as the flow's state and {C} as a code the
    // stand-in issued for its challenge.
    std::string fill(const std::string& line, const Started& s, std::string* code = nullptr) {
        // A code is issued on every call, even for a line without {C}. It is tied to this flow's
        // challenge and redirect address, so a code for one flow doesn't fit another.
        std::string issued = google.issue_code(s.challenge, s.redirect_uri);
        if (code) *code = issued;
        // Both values are form-encoded before they go in. A brace would become %7B, so no inserted
        // value can be mistaken for a placeholder.
        return replace_all(replace_all(line, "{S}", form_urlencode(s.state)), "{C}", form_urlencode(issued));
    }

    rt::Runtime runtime;
    StandInGoogle google;
    FlowContext ctx;
    Browser browser;
    // Guards opened, which the flow appends to while the test waits on it.
    std::mutex mu;
    std::condition_variable changed;
    // Never cleared during a test, so start() works from the length it found.
    std::vector<std::string> opened;
    // Set it before start(), as the opener reads it while the flow runs. Empty means that opening
    // succeeds.
    std::optional<std::string> opener_error;
};

TEST_F(Flow, AuthorisationUrlAndTokenRequest) {
    auto s = start();
    // 32 bytes are 256 bits, at six bits a character 43 characters without padding. The challenge
    // has the same length, being a SHA-256 digest.
    EXPECT_EQ(s.state.size(), 43u);
    EXPECT_EQ(s.challenge.size(), 43u);
    // Comparing the whole address also fixes the order of the pairs and rules out extra ones.
    // State and challenge go in as they are, since form encoding leaves the base64url characters
    // alone.
    EXPECT_EQ(s.url, ctx.settings.auth_url + "?client_id=" + form_urlencode(ctx.settings.client_id) +
                         "&redirect_uri=" + form_urlencode(s.redirect_uri) +
                         "&response_type=code&scope=openid+email+profile&code_challenge=" + s.challenge +
                         "&code_challenge_method=S256&state=" + s.state + "&access_type=online&prompt=select_account");

    std::string code;
    auto answer = browser.exchange(s.port, http_request(fill("GET /?state={S}&code={C} HTTP/1.1", s, &code)));
    EXPECT_EQ(answer, page_answer(Page::success));
    auto r = finish(s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, EMAIL);

    // The token request: a form of six pairs in order, the verifier that
    // belongs to the challenge (the stand-in checked it), nothing else.
    auto requests = google.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& t = requests[0];
    EXPECT_EQ(t.method, "POST");
    EXPECT_EQ(t.path, "/token");
    EXPECT_EQ(*t.header("Content-Type"), "application/x-www-form-urlencoded");
    auto f = form_pairs(t.body);
    // 64 random bytes, 512 bits, give 86 characters.
    EXPECT_EQ(f["code_verifier"].size(), 86u);
    EXPECT_EQ(pkce_challenge(f["code_verifier"]), s.challenge);
    EXPECT_EQ(t.body, "code=" + form_urlencode(code) + "&client_id=" + form_urlencode(ctx.settings.client_id) +
                          "&client_secret=" + form_urlencode(ctx.settings.client_secret) +
                          "&redirect_uri=" + form_urlencode(s.redirect_uri) +
                          "&grant_type=authorization_code&code_verifier=" + f["code_verifier"]);
    // The listener is gone with the flow.
    EXPECT_TRUE(browser.refused(s.port));
}

TEST_F(Flow, RedirectCases) {
    const std::string success = page_answer(Page::success), failure = page_answer(Page::failure);
    // The page and the flow's result are separate expectations. In the last case the browser is
    // told success although the token endpoint then refuses the code: the page reflects only the
    // redirect.
    struct Case {
        const char* name;
        std::string line;
        std::string answer;
        std::string result;
        bool ok;
        // None means that the flow must end without asking the token endpoint at all.
        std::optional<std::string> token_code;  // "{C}": the issued code
    } cases[] = {
        {"code and state", "GET /?state={S}&code={C} HTTP/1.1", success, EMAIL, true, "{C}"},
        {"an error beside code and state", "GET /?code={C}&state={S}&error=interaction_required HTTP/1.1", success,
         EMAIL, true, "{C}"},
        {"any path and method", "POST /callback/x?code={C}&state={S} HTTP/1.0", success, EMAIL, true, "{C}"},
        {"access denied", "GET /?error=access_denied HTTP/1.1", failure, "Google returned error: access_denied", false,
         std::nullopt},
        {"foreign state", "GET /?code={C}&state=forged HTTP/1.1", failure, "OAuth state mismatch \u2014 possible CSRF.",
         false, std::nullopt},
        {"page icon", "GET /favicon.ico HTTP/1.1", failure, "Redirect missing code/state.", false, std::nullopt},
        {"no state", "GET /?code={C} HTTP/1.1", failure, "Redirect missing code/state.", false, std::nullopt},
        {"request line without target", "GET", "", "Malformed request line.", false, std::nullopt},
        {"decoded code", "GET /?code=a%2Fb+c&state={S} HTTP/1.1", success,
         "Google token error: invalid_grant \u2014 Malformed auth code.", false, "a/b c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t earlier = google.token_requests().size();
        auto s = start();
        std::string code;
        std::string line = fill(c.line, s, &code);
        EXPECT_EQ(browser.exchange(s.port, http_request(line)), c.answer);
        auto r = finish(s);
        ASSERT_EQ(bool(r), c.ok) << (r ? *r : r.error().message);
        EXPECT_EQ(r ? *r : r.error().message, c.result);
        auto tokens = google.token_requests();
        tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(earlier));
        if (c.token_code) {
            ASSERT_EQ(tokens.size(), 1u);
            EXPECT_EQ(tokens[0]["code"], *c.token_code == "{C}" ? code : *c.token_code);
        } else {
            EXPECT_TRUE(tokens.empty());
        }
    }
}

TEST_F(Flow, TokenEndpointFailures) {
    struct Case {
        const char* name;
        std::function<qirv::test::Reply()> reply;
        std::string error;  // a prefix
    } cases[] = {
        {"refusal with description",
         [] {
             auto r = qirv::test::Reply::text(R"({"error":"invalid_grant","error_description":"Bad Request"})",
                                              "application/json");
             r.status = 400;
             return r;
         },
         "Google token error: invalid_grant \u2014 Bad Request"},
        {"refusal without description",
         [] {
             auto r = qirv::test::Reply::text(R"({"error":"invalid_grant"})", "application/json");
             r.status = 400;
             return r;
         },
         "Google token error: invalid_grant"},
        {"not JSON", [] { return qirv::test::Reply::text("<html>busy</html>", "text/html"); }, "Token response parse: "},
        {"body cut short",
         [] {
             auto r = qirv::test::Reply::text(R"({"id_token":"abc"})", "application/json");
             // The body is complete JSON of 18 bytes under a promised length of 100, so the parse
             // error expected here has to come from the cut and not from the text.
             r.headers.emplace_back("Content-Length", "100");
             r.close_after = true;
             return r;
         },
         "Token response parse: "},
        {"no reply", [] { return qirv::test::Reply::raw_bytes(""); }, "Token exchange failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        google.answer_token_with(c.reply);
        auto s = start();
        EXPECT_EQ(browser.exchange(s.port, http_request(fill("GET /?state={S}&code={C} HTTP/1.1", s))),
                  page_answer(Page::success));
        auto r = finish(s);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
        // An expected text that ends in a colon and a space is followed by details from the parser
        // or the network, so only its start is compared. The others must match in full, which
        // would show a stray description.
        if (std::string_view(c.error).ends_with(": ")) continue;
        EXPECT_EQ(r.error().message, c.error);
    }

    // Nothing listens at the token endpoint.
    {
        // gone is destroyed at the end of this block and only its address is kept. The changed
        // setting stays in ctx, so this case comes last.
        StandInGoogle gone;
        ctx.settings.token_url = gone.settings().token_url;
    }
    auto s = start();
    browser.exchange(s.port, http_request(fill("GET /?state={S}&code={C} HTTP/1.1", s)));
    auto r = finish(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Token exchange failed: ")) << r.error().message;
}

TEST_F(Flow, SpareConnectionsDoNotHoldTheRedirect) {
    auto s = start();
    // Idle connections the browser opens ahead, more of them than are read at once.
    std::vector<tcp::socket> idle;
    // The vector keeps the connections open and silent while the redirect goes through. A socket
    // that went out of scope would close and give its place back.
    for (int i = 0; i < 20; ++i) idle.push_back(browser.connect(s.port));
    // One that ends before a line, one that fills the buffer without one.
    EXPECT_EQ(browser.send_and_end(s.port, "GET /?code=x&state=y HTTP/1.1"), "");
    std::string flood(9000, 'A');
    {
        auto f = browser.connect(s.port);
        std::error_code ec;
        // The flow may close before it has taken all the bytes, so a failed write is accepted here
        // instead of thrown.
        asio::write(f, asio::buffer(flood), ec);
        EXPECT_EQ(Browser::read_to_end(f), "");
    }
    EXPECT_EQ(browser.exchange(s.port, http_request(fill("GET /?state={S}&code={C} HTTP/1.1", s))),
              page_answer(Page::success));
    auto r = finish(s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, EMAIL);
    // Every spare connection was closed unanswered.
    for (auto& c : idle) EXPECT_EQ(Browser::read_to_end(c), "");
    EXPECT_TRUE(browser.refused(s.port));
}

TEST_F(Flow, UnopenedBrowserLeavesALineAndTheFlowWaits) {
    opener_error = "no desktop session";
    ::testing::internal::CaptureStderr();
    auto s = start();
    // The user opens the printed address by hand.
    EXPECT_EQ(browser.exchange(s.port, http_request(fill("GET /?state={S}&code={C} HTTP/1.1", s))),
              page_answer(Page::success));
    auto r = finish(s);
    // Taken after the flow has ended, so the line is complete, and before ASSERT_TRUE, which could
    // leave the test with the capture still on.
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "[google_oauth] Could not open browser (no desktop session). Visit: " + s.url + "\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, EMAIL);
}

TEST_F(Flow, LimitDropsTheFlowAndClosesTheListener) {
    // The limit is what is tested: long enough for the browser to be opened
    // and to connect within it on a slow wine too.
    ctx.settings.sign_in_limit = 3s;
    auto s = start(true);
    // This connection sends nothing, so only the limit can end the flow.
    auto idle = browser.connect(s.port);
    auto r = finish(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, SIGN_IN_TIMED_OUT);
    // Compared with the literal too, so a change to the constant's wording is noticed.
    EXPECT_EQ(r.error().message, "Sign-in timed out \u2014 close the browser tab and try again.");
    EXPECT_EQ(Browser::read_to_end(idle), "");
    EXPECT_TRUE(browser.refused(s.port));
}

TEST_F(Flow, TwoFlowsAtOnceKeepApart) {
    auto a = start();
    // Started while the first still waits for its redirect, so both listeners are open at the same
    // time.
    auto b = start();
    EXPECT_NE(a.port, b.port);
    EXPECT_NE(a.state, b.state);
    // Each listener accepts only its own state.
    EXPECT_EQ(browser.exchange(b.port, http_request(fill("GET /?state={S}&code={C} HTTP/1.1", b))),
              page_answer(Page::success));
    // The line carries a code issued for the first flow and only the state is swapped for the
    // other's, so nothing but the state can cause the refusal.
    EXPECT_EQ(browser.exchange(a.port, http_request(replace_all(fill("GET /?state={S}&code={C} HTTP/1.1", a),
                                                                 form_urlencode(a.state), form_urlencode(b.state)))),
              page_answer(Page::failure));
    auto rb = finish(b);
    ASSERT_TRUE(rb) << rb.error().message;
    auto ra = finish(a);
    ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error().message, "OAuth state mismatch \u2014 possible CSRF.");
}

}  // namespace
}  // namespace qirv::google_oauth::test
