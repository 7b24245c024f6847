// WinHTTP over TLS with verification on, against the host-side server that the
// CTest fixture of tests/http/wine starts (the test authority trusted in the
// tests' own wine prefix). Without that fixture these cases are skipped.

#include "http/client.h"

#include "http/test_server.h"
#include "http/test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>

namespace qirv::http {
namespace {

using namespace testing;
using qirv::test::TestServer;

bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

class TlsWindows : public ::testing::Test {
protected:
    void SetUp() override {
        const char* ports = std::getenv("QIRV_WINE_TLS_SERVER");
        if (!ports) GTEST_SKIP() << "no host-side TLS server (QIRV_WINE_TLS_SERVER)";
        std::ifstream in(ports);
        ASSERT_TRUE(in >> trusted_port >> untrusted_port) << "cannot read the ports from " << ports;
    }

    // Wine matches only DNS names of a certificate, so the host is "localhost".
    std::string url(std::string_view path, bool trusted = true) const {
        return "https://localhost:" + std::to_string(trusted ? trusted_port : untrusted_port) + std::string(path);
    }

    int trusted_port = 0, untrusted_port = 0;
};

TEST_F(TlsWindows, VerifiedExchangeWithTheTestAuthority) {
    Request req = get(url("/v1/app/login"));
    req.method = "POST";
    req.body = "{\"a\":1}";
    req.headers = {{"Content-Type", "application/json"}};
    auto r = send(make_client(), req);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "secure POST /v1/app/login [{\"a\":1}]");
    EXPECT_EQ(r->final_url, req.url);
    EXPECT_EQ(r->charset, "utf-8");
}

TEST_F(TlsWindows, RedirectsAreFollowedOnHttps) {
    auto client = make_client();
    auto r = send(client, get(url("/redirect?status=301&to=" + url("/b?step=2"))));
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "secure GET /b?step=2 []");
    EXPECT_EQ(r->final_url, url("/b?step=2"));
    EXPECT_EQ(r->header("Location"), nullptr);

    struct Case {
        int status;
        std::string reply;
    };
    for (const Case& c : std::vector<Case>{{303, "secure GET /final []"}, {307, "secure POST /final [{}]"}}) {
        Request post = get(url("/redirect?status=" + std::to_string(c.status) + "&to=/final"));
        post.method = "POST";
        post.body = "{}";
        auto rr = send(client, post);
        ASSERT_OK(rr);
        EXPECT_EQ(rr->body, c.reply) << c.status;
        EXPECT_EQ(rr->final_url, url("/final"));
    }

    auto loop = send(client, get(url("/loop/0")));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message, "too many redirects (more than 5)");
}

TEST_F(TlsWindows, RedirectToHttpIsRefused) {
    TestServer plain;
    auto r = send(make_client(), get(url("/redirect?status=308&to=" + plain.url("/down"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "redirect to non-https URL refused: " + plain.url("/down"));
    EXPECT_EQ(plain.connections(), 0u);
}

TEST_F(TlsWindows, UntrustedAuthorityIsRefused) {
    Request req = get(url("/", false));
    req.method = "POST";
    req.body = "{\"password\":\"secret\"}";
    auto r = send(make_client(), req);
    ASSERT_FALSE(r);
    if (under_wine()) {
        // Wine reports a failed verification as a failed handshake and has no text for it.
        EXPECT_EQ(r.error().message, "TLS handshake failed: WinHTTP error 12157");
    } else {
        EXPECT_TRUE(r.error().message.starts_with("TLS certificate verification failed: ")) << r.error().message;
    }
    // Nothing reached the server.
    auto stats = send(make_client(), get(url("/stats")));
    ASSERT_OK(stats);
    EXPECT_EQ(stats->body, "{\"untrusted_requests\": 0}");
}

}  // namespace
}  // namespace qirv::http
