/*
 * Checks the embedded page files from storage to response. Lookup by key must give back the bytes
 * of the fixture files, serve_asset() must turn request paths into a key, a content type and
 * headers, and a stream that does not decompress must end in an error response. Type detection and
 * percent decoding are also tested alone, as the request table shows only their combined effect.
 */
#include "shell/assets.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qirv::shell {
namespace {

// A missing file gives an empty string and no error, so a wrong name shows up as a mismatch in the
// test that uses it.
std::string fixture(const std::string& rel) {
    std::ifstream f(std::string(qirv::test_data_dir()) + "/dist/" + rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

const AssetTable& table() {
    static const AssetTable t = generated::embedded_assets();
    return t;
}

constexpr std::string_view ORIGIN = "qirv://localhost";

TEST(Assets, EveryKeyDecompressesToItsFile) {
    const char* files[] = {"index.html", "favicon.png", "assets/QirvIcon-fixture.png", "assets/index-fixture.js",
                           "assets/index-fixture.css"};
    // The loop below finds missing files; this count finds entries that should not be there.
    EXPECT_EQ(table().entries.size(), std::size(files));
    for (const char* f : files) {
        auto bytes = table().lookup(std::string("/") + f);
        ASSERT_TRUE(bytes) << f;
        EXPECT_EQ(*bytes, fixture(f)) << f;
    }
    // One stream for the two icon keys.
    const AssetEntry* a = nullptr;
    const AssetEntry* b = nullptr;
    for (const auto& e : table().entries) {
        if (e.key == "/favicon.png") a = &e;
        if (e.key == "/assets/QirvIcon-fixture.png") b = &e;
    }
    ASSERT_TRUE(a && b);
    // Comparing pointers, not contents: two keys with the same image must share one stored stream.
    EXPECT_EQ(a->stream.data(), b->stream.data());
    ASSERT_EQ(table().script_hashes.size(), 1u);
    // The single quotes belong to the value, as a Content-Security-Policy writes a hash source in
    // that form.
    EXPECT_TRUE(table().script_hashes[0].starts_with("'sha256-"));
}

TEST(Assets, RequestsResolveByTheServingRules) {
    const std::string index = fixture("index.html");
    const std::string css = fixture("assets/index-fixture.css");
    const std::string icon = fixture("favicon.png");
    struct Row {
        const char* path;
        const std::string* body;
        const char* type;
    };
    // Query and fragment are cut off, and a trailing slash, doubled slashes, backslashes and %2D
    // still lead to the stored key. A path that matches no key gets index.html with status 200,
    // not 404, so "/settings/deep/route" loads the page; so does "/%FF%FE", whose bytes are not
    // valid UTF-8.
    const Row rows[] = {
        {"/", &index, "text/html"},
        {"", &index, "text/html"},
        {"/index", &index, "text/html"},
        {"/index.html", &index, "text/html"},
        {"/assets/nothing-here.js", &index, "text/html"},
        {"/settings/deep/route", &index, "text/html"},
        {"/favicon.png?v=3", &icon, "image/png"},
        {"/favicon.png#frag", &icon, "image/png"},
        {"/assets/index-fixture.css/", &css, "text/css"},
        {"/assets/index%2Dfixture.css", &css, "text/css"},
        {"//assets//index-fixture.css", &css, "text/css"},
        {"/assets\\index-fixture.css", &css, "text/css"},
        {"/assets/QirvIcon-fixture.png", &icon, "image/png"},
        {"/assets/index-fixture.js", nullptr, "text/javascript"},
        {"/%FF%FE", &index, "text/html"},
    };
    for (const auto& r : rows) {
        auto res = serve_asset(table(), r.path, ORIGIN, PAGE_CONTENT_SECURITY_POLICY);
        EXPECT_EQ(res.status, 200) << r.path;
        EXPECT_EQ(res.content_type, r.type) << r.path;
        // A null body, as in the script's row, leaves the contents unchecked; status, type and
        // headers are still compared.
        if (r.body) {
            EXPECT_EQ(res.body, *r.body) << r.path;
        }
        bool cors = false, csp = false;
        for (const auto& [k, v] : res.headers) {
            // True only if the header is present and names exactly our origin.
            if (k == "Access-Control-Allow-Origin") cors = v == ORIGIN;
            if (k == "Content-Security-Policy") csp = true;
        }
        EXPECT_TRUE(cors) << r.path;
        // The policy must be there for HTML and absent for everything else, so both directions are
        // checked.
        EXPECT_EQ(csp, res.content_type == "text/html") << r.path;
    }
}

TEST(Assets, ContentTypeBySignatureThenExtension) {
    struct Row {
        const char* path;
        std::string bytes;
        const char* type;
    };
    // Recognised content comes before the extension: "/a.js" holding an HTML doctype is text/html,
    // and "/x" is a PNG by its first bytes. "/icon.svg" is the exception and keeps its type. With
    // plain words, an unknown extension gives text/html and no extension gives
    // application/octet-stream.
    const Row rows[] = {
        {"/a.js", "console.log(1)", "text/javascript"},
        {"/a.css", "body{}", "text/css"},
        {"/x", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/f.woff2", "wOF2....", "application/font-woff"},
        {"/page.unknownext", "plain words", "text/html"},
        {"/noext", "plain words", "application/octet-stream"},
        {"/icon.svg", "<!doctype html>", "image/svg+xml"},
        {"/a.js", "<!DOCTYPE html><html>", "text/html"},
    };
    for (const auto& r : rows) EXPECT_EQ(asset_content_type(r.path, r.bytes), r.type) << r.path;
}

TEST(Assets, BrokenStreamCountsAsMissing) {
    static const AssetEntry entries[] = {{"/index.html", "not brotli at all"}};
    AssetTable broken{entries, {}};
    EXPECT_FALSE(broken.lookup("/index.html"));
    // "/" leads to /index.html, which is also what unknown paths fall back to, so nothing is left
    // to serve and the answer is a 500 naming the key.
    auto res = serve_asset(broken, "/", ORIGIN, "");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.content_type, "text/plain");
    EXPECT_NE(res.body.find("/index.html"), std::string::npos);
}

TEST(Assets, PercentDecodingReplacesInvalidUtf8) {
    EXPECT_EQ(percent_decode_lossy("/a%20b"), "/a b");
    EXPECT_EQ(percent_decode_lossy("/%E2%82%AC"), "/\xE2\x82\xAC");
    // A byte that is not valid UTF-8 becomes U+FFFD, written EF BF BD. Incomplete or non-hex
    // escapes such as "%4" and "%zz" stay as they are.
    EXPECT_EQ(percent_decode_lossy("/%FF"), "/\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_lossy("/%4"), "/%4");
    EXPECT_EQ(percent_decode_lossy("/%zz"), "/%zz");
}

}  // namespace
}  // namespace qirv::shell
