// URL splitting and the resolution of redirect locations.

#include "http/url.h"

#include <gtest/gtest.h>

namespace qirv::http::detail {
namespace {

// The base has both a query and a last segment, so the table shows what each kind of reference
// keeps. "?y" keeps the path and replaces the query, "#s" and the empty reference keep both, and
// "g" drops what follows the last slash.
TEST(Url, ResolvesReferencesAsRfc3986Examples) {
    // RFC 3986, sections 5.4.1 and 5.4.2.
    const std::string base = "http://a/b/c/d;p?q";
    struct Case {
        std::string_view reference, resolved;
    };
    for (const Case& c : std::vector<Case>{
             {"g:h", "g:h"},
             {"g", "http://a/b/c/g"},
             {"./g", "http://a/b/c/g"},
             {"g/", "http://a/b/c/g/"},
             {"/g", "http://a/g"},
             {"//g", "http://g"},
             {"?y", "http://a/b/c/d;p?y"},
             {"g?y", "http://a/b/c/g?y"},
             {"#s", "http://a/b/c/d;p?q#s"},
             {"g?y#s", "http://a/b/c/g?y#s"},
             {";x", "http://a/b/c/;x"},
             {"", "http://a/b/c/d;p?q"},
             {".", "http://a/b/c/"},
             {"./", "http://a/b/c/"},
             {"..", "http://a/b/"},
             {"../", "http://a/b/"},
             {"../g", "http://a/b/g"},
             {"../..", "http://a/"},
             {"../../g", "http://a/g"},
             {"../../../g", "http://a/g"},
             {"/./g", "http://a/g"},
             {"/../g", "http://a/g"},
             {"g.", "http://a/b/c/g."},
             {"..g", "http://a/b/c/..g"},
             {"./../g", "http://a/b/g"},
             {"g/./h", "http://a/b/c/g/h"},
             {"g/../h", "http://a/b/c/h"},
             {"g?y/./x", "http://a/b/c/g?y/./x"},
             {"HTTPS://Host:8443/x", "https://Host:8443/x"},
         }) {
        EXPECT_EQ(resolve_reference(base, c.reference), c.resolved) << c.reference;
    }
    // A base with an empty path still needs a slash before the relative path, or the port and the
    // path would run together as "1p".
    EXPECT_EQ(resolve_reference("https://h:1", "p"), "https://h:1/p");
}

TEST(Url, SplitsAbsoluteHttpUrls) {
    struct Case {
        std::string_view url;
        std::string scheme, host;
        std::uint16_t port;
        std::string path_and_query;
    };
    // Without a port the scheme supplies it, 443 or 80. An empty path becomes "/", even in front
    // of a query, the fragment is dropped, and an IPv6 host loses its brackets.
    for (const Case& c : std::vector<Case>{
             {"https://api.example.com/", "https", "api.example.com", 443, "/"},
             {"HTTP://Example.com", "http", "Example.com", 80, "/"},
             {"https://h:8443/v1/app/login?nocache=1#frag", "https", "h", 8443, "/v1/app/login?nocache=1"},
             {"http://127.0.0.1:5/ping.php?nocache=1&device_id=x", "http", "127.0.0.1", 5,
              "/ping.php?nocache=1&device_id=x"},
             {"http://[::1]:8080?q", "http", "::1", 8080, "/?q"},
         }) {
        auto p = split_url(c.url);
        ASSERT_TRUE(p) << c.url;
        EXPECT_EQ(p->scheme, c.scheme);
        EXPECT_EQ(p->host, c.host);
        EXPECT_EQ(p->port, c.port);
        EXPECT_EQ(p->path_and_query, c.path_and_query);
    }
    // Ports run from 1 to 65535, so 0 and 65536 are both refused, as are user info and an unclosed
    // bracket.
    for (std::string_view bad : {"", "/relative", "//host/x", "ftp://h/", "mailto:a@b", "http://", "http://h:0/",
                                 "http://h:65536/", "http://h:x/", "http://[::1/", "http://u:p@h/"}) {
        auto p = split_url(bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_EQ(p.error().message, "invalid URL: " + std::string(bad));
    }
}

TEST(Url, SchemeTest) {
    EXPECT_TRUE(has_scheme("https://x/", "https"));
    EXPECT_TRUE(has_scheme("HTTPS://x/", "https"));
    EXPECT_FALSE(has_scheme("http://x/", "https"));
    EXPECT_FALSE(has_scheme("httpsx://x/", "https"));
    EXPECT_FALSE(has_scheme("https", "https"));
}

}  // namespace
}  // namespace qirv::http::detail
