#include "api/text_util.h"

#include <gtest/gtest.h>

namespace qirv::api {
namespace {

// Bodies that do not decode: one U+FFFD for each maximal run that could start
// a character, as every browser and Rust's lossy decoding do.
TEST(DecodeBody, ReplacesEachBrokenRunOnce) {
    const std::string fffd = "\uFFFD";
    struct Case {
        const char* name;
        std::string body;
        std::string text;
    } cases[] = {
        {"valid", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"byte order mark dropped", "\xEF\xBB\xBFok", "ok"},
        {"cut three-byte character", "\xE2\x82x", fffd + "x"},
        {"cut four-byte character at the end", "a\xF0\x9F\x98", "a" + fffd},
        {"surrogate: three runs", "\xED\xA0\x80", fffd + fffd + fffd},
        {"overlong: two runs", "\xC0\xAF", fffd + fffd},
        {"stray continuation bytes", "\x80\x80z", fffd + fffd + "z"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, std::nullopt), c.text) << c.name;
}

TEST(DecodeBody, Windows1252ForLatin1Labels) {
    EXPECT_EQ(decode_body("\x80 \xE9", std::string("windows-1252")), "\u20ac \u00e9");
    EXPECT_EQ(decode_body("\xE9", std::string("utf-8")), "\uFFFD");
}

}  // namespace
}  // namespace qirv::api
