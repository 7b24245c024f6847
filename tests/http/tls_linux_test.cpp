// The client against the HTTPS loopback server and the test authority of
// tests/http/data: certificates are verified, redirects stay on https.

#include "http/client.h"

#include "http/test_server.h"
#include "http/test_support.h"

#include <gtest/gtest.h>

namespace qirv::http {
namespace {

using namespace testing;
using qirv::test::RecordedRequest;
using qirv::test::Reply;
using qirv::test::TestServer;

// Makes a new client on each call, with ca_file set to the authority that signed the certificate
// from test_tls(), so the loopback server's chain can be verified.
std::shared_ptr<Client> trusting_test_ca() { return make_client({.ca_file = qirv::test::test_ca_file()}); }

TEST(Tls, VerifiedExchangeWithTheTestAuthority) {
    TestServer server(TestServer::test_tls());
    // Echoing the body back shows that the POST data crossed the TLS connection in both
    // directions.
    server.on_request([](const RecordedRequest& r) { return Reply::text("secure " + r.body); });
    Request req = get(server.url("/v1/app/login"));
    req.method = "POST";
    req.body = "{}";
    auto r = send(trusting_test_ca(), req);
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "secure {}");
    EXPECT_EQ(r->final_url, req.url);
}

// Each case breaks one condition of verification. No handler is set, so a request that got through
// would be answered with an empty 200 and ASSERT_FALSE would catch it.
TEST(Tls, UnverifiedPeersGetNothing) {
    struct Case {
        std::string name;
        std::shared_ptr<Client> client;
        std::string address;
    };
    for (const Case& c : std::vector<Case>{
             {"system trust store", make_client(), "127.0.0.1"},
             {"another authority", make_client({.ca_file = qirv::test::other_ca_file()}), "127.0.0.1"},
             // 127.0.0.2 is loopback too, but not a name the certificate holds.
             {"wrong name", trusting_test_ca(), "127.0.0.2"},
         }) {
        // A new server for each case keeps request_count() to that case alone. The address is both
        // bound and put into url(), so it is also the host the client checks against the
        // certificate.
        TestServer server(TestServer::test_tls(), c.address);
        Request req = get(server.url("/"));
        req.method = "POST";
        req.body = "{\"password\":\"secret\"}";
        auto r = send(c.client, req);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message.starts_with("TLS certificate verification failed: ")) << r.error().message;
        EXPECT_EQ(server.request_count(), 0u) << c.name;
    }
}

// The bad path is expected as an error from send(), with a working server behind the URL so that
// only the CA file can be the cause.
TEST(Tls, UnreadableCaFile) {
    TestServer server(TestServer::test_tls());
    auto r = send(make_client({.ca_file = "/nonexistent/ca.pem"}), get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot read CA file: /nonexistent/ca.pem");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(Tls, RedirectsAreFollowedOnHttps) {
    TestServer server(TestServer::test_tls());
    // The handler runs on the server's thread. Calling server.url() there needs no lock, because
    // the port and host are set before that thread starts.
    server.on_request([&](const RecordedRequest& r) {
        if (r.path == "/a") return Reply::redirect(301, server.url("/b?step=2"));  // absolute
        if (r.path == "/b") return Reply::redirect(302, "c?step=3");               // relative
        if (r.path == "/303") return Reply::redirect(303, "/final");
        if (r.path == "/307") return Reply::redirect(307, "/final");
        if (r.path == "/endless-redirect") {
            Reply reply = Reply::redirect(302, "/final");
            reply.endless_body = true;  // a redirect's body is not read, let alone to its end
            return reply;
        }
        // Echoes method, target and body, so the reply shows what the client kept of the request
        // after a redirect.
        return Reply::text(r.method + " " + r.target + " [" + r.body + "]");
    });
    // One client serves all the sends below, while run() gives each send its own io_context that
    // is gone before the next begins.
    auto client = trusting_test_ca();

    auto r = send(client, get(server.url("/a")));
    ASSERT_OK(r);
    // The path is /a, then /b?step=2, then "c?step=3" resolved against /b, which gives /c?step=3.
    EXPECT_EQ(r->body, "GET /c?step=3 []");
    EXPECT_EQ(r->final_url, server.url("/c?step=3"));
    EXPECT_EQ(r->status, 200);
    ASSERT_NE(r->header("Content-Type"), nullptr);  // headers of the final reply only
    EXPECT_EQ(r->header("Location"), nullptr);

    Request small = get(server.url("/endless-redirect"));
    // The final body, "GET /final []", is 13 bytes and fits, while the redirect's endless body
    // would pass 100 bytes with its first chunk.
    small.max_body_size = 100;
    auto followed = send(client, small);
    ASSERT_OK(followed);
    EXPECT_EQ(followed->body, "GET /final []");

    struct Case {
        std::string path, reply;
        bool content_type_kept;
    };
    // A 303 turns the POST into a GET without body or Content-Type; a 307 repeats method, body and
    // header.
    for (const Case& c : std::vector<Case>{{"/303", "GET /final []", false},
                                           {"/307", "POST /final [{\"a\":1}]", true}}) {
        Request post = get(server.url(c.path));
        post.method = "POST";
        post.body = "{\"a\":1}";
        post.headers = {{"Content-Type", "application/json"}};
        auto rr = send(client, post);
        ASSERT_OK(rr);
        EXPECT_EQ(rr->body, c.reply);
        EXPECT_EQ(rr->final_url, server.url("/final"));
        // back() is the request to /final. header() points into the temporary copy made by
        // requests(), so the pointer is only compared within this expression and must not be kept.
        EXPECT_EQ(server.requests().back().header("Content-Type") != nullptr, c.content_type_kept) << c.path;
    }
}

TEST(Tls, RedirectToHttpIsRefused) {
    // Declared before the redirecting server so that it is destroyed after it, since that server's
    // handler refers to it.
    TestServer plain;
    TestServer server(TestServer::test_tls());
    server.on_request([&](const RecordedRequest&) { return Reply::redirect(308, plain.url("/down")); });
    auto r = send(trusting_test_ca(), get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "redirect to non-https URL refused: " + plain.url("/down"));
    // Connections are counted on accept, so zero means the client did not even connect, which is
    // stricter than counting requests.
    EXPECT_EQ(plain.connections(), 0u);
}

TEST(Tls, RedirectLoopEnds) {
    TestServer server(TestServer::test_tls());
    server.on_request([&](const RecordedRequest& r) {
        // Drops the leading slash and adds one, so /0 leads to /1 and no URL repeats; only a limit
        // on the number of redirects can end the chain.
        return Reply::redirect(302, "/" + std::to_string(std::stoi(r.path.substr(1)) + 1));
    });
    auto r = send(trusting_test_ca(), get(server.url("/0")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "too many redirects (more than 5)");
    // Requests /0 to /5 are the first one plus five followed redirects; the redirect answering /5
    // would be the sixth.
    EXPECT_EQ(server.request_count(), 6u);
}

TEST(Tls, HeadDeadlineCountsAcrossRedirects) {
    TestServer server(TestServer::test_tls());
    server.on_request([&](const RecordedRequest& r) {
        Reply reply = r.path == "/start" ? Reply::redirect(302, "/slow") : Reply::text("late");
        reply.head_delay = 300ms;
        return reply;
    });
    Request req = get(server.url("/start"));
    // Each head takes 300 ms, below 450, but the two together take 600. A deadline restarted at
    // each redirect would let this request succeed.
    req.head_timeout = 450ms;  // each head is in time, the final one is not
    auto r = send(trusting_test_ca(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "timed out waiting for the reply head");
}

}  // namespace
}  // namespace qirv::http
