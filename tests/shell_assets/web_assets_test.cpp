// The web interface as compiled into qirv: the table the program really ships.

#include "shell/assets.h"
#include "text/base64.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <set>

namespace qirv::shell {
namespace {

// The static local is built on the first call and kept until the program ends, so the tests share
// one table and references into it stay valid.
const AssetTable& table() {
    static const AssetTable t = generated::embedded_assets();
    return t;
}

// Hashes the raw bytes, not a hex form. The digest may contain zero bytes, so it goes to the
// encoder with its explicit length of 32, which gives 44 base64 characters.
std::string sha256_base64(const std::string& bytes) {
    unsigned char digest[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
    return text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), 32));
}

TEST(WebAssets, EightAssetsThatAllDecompress) {
    std::set<std::string> kinds;
    std::string bundle;
    for (const auto& e : table().entries) {
        auto bytes = table().lookup(e.key);
        ASSERT_TRUE(bytes) << e.key;
        EXPECT_FALSE(bytes->empty()) << e.key;
        std::string key(e.key);
        // Keys that match no branch, such as the .woff2 fonts, add no kind here but still count
        // towards the total of eight below.
        if (key == "/index.html") {
            kinds.insert("page");
        } else if (key == "/favicon.png") {
            kinds.insert("favicon");
        } else if (key.starts_with("/assets/") && key.ends_with(".js")) {
            kinds.insert("script");
            // Keeps the bytes of the last script seen. The hash check after the loop compares one
            // script with one hash, so a second .js entry would need a comparison of its own.
            bundle = *bytes;
        } else if (key.starts_with("/assets/") && key.ends_with(".css")) {
            kinds.insert("style");
        } else if (key.starts_with("/assets/QirvIcon-") && key.ends_with(".png")) {
            kinds.insert("icon");
        }
    }
    // The total catches an added or lost asset of whatever kind, while the set catches a kind that
    // is missing although the total still fits.
    EXPECT_EQ(table().entries.size(), 8u);
    for (const char* k : {"page", "favicon", "script", "style", "icon"}) EXPECT_TRUE(kinds.count(k)) << k;
    ASSERT_EQ(table().script_hashes.size(), 1u);
    // The table stores the hash as a Content-Security-Policy source, so the single quotes are part
    // of the expected string.
    EXPECT_EQ(table().script_hashes[0], "'sha256-" + sha256_base64(bundle) + "'");
}

TEST(WebAssets, ThePageAndItsReferencesAreServed) {
    auto page = serve_asset(table(), "/", "qirv://localhost", PAGE_CONTENT_SECURITY_POLICY);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
    // Every /assets/ path the page names is in the table.
    for (std::size_t at = page.body.find("/assets/"); at != std::string::npos; at = page.body.find("/assets/", at + 1)) {
        // The path runs up to the closing quote of its attribute, so the page must write these
        // references in double quotes.
        auto end = page.body.find('"', at);
        auto path = page.body.substr(at, end - at);
        EXPECT_TRUE(table().lookup(path)) << path;
    }
    auto icon = serve_asset(table(), "/favicon.png", "qirv://localhost", "");
    EXPECT_EQ(icon.content_type, "image/png");
    for (const auto& e : table().entries) {
        if (!std::string_view(e.key).ends_with(".woff2")) continue;
        EXPECT_EQ(serve_asset(table(), e.key, "qirv://localhost", "").content_type, "application/font-woff") << e.key;
    }
}

}  // namespace
}  // namespace qirv::shell
