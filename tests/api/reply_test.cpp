/*
 * Feeds hand-built HTTP responses to the reply readers and checks the parsed envelope, the error
 * text and what reaches the log. A reader takes a response and a label, and the label comes back
 * in error texts and log records. The log setup is shared by the whole process, so a test picks
 * its filter before reading, and stderr is captured just around the calls whose output matters.
 */
#include "api/request.h"
#include "case_names.h"
#include "core/log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace qirv::api {
namespace {

using test::text_response;

class ReplyReading : public testing::Test {
protected:
    // The filter outlives a test, so the default is put back here; otherwise `off` or the debug
    // filter would carry over into the next test of the same process.
    void TearDown() override { log::init(log::Filter{}, log::Style::never); }

    static void enable_debug() { log::init(log::Filter::parse("info,qirv_lib::api=debug"), log::Style::never); }
    static void errors_only() { log::init(log::Filter::parse("error"), log::Style::never); }
};

// The body decides, not the HTTP status: a 500 or 426 whose body parses is a successful read, and
// the caller then judges by `code`.
TEST_F(ReplyReading, AnyStatusWithAnEnvelopeIsThatEnvelope) {
    errors_only();
    auto r = read_common_reply(text_response(R"({"code":500,"message":"Server busy"})", 500), "forgot-password");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->code, 500);
    EXPECT_EQ(r->message, "Server busy");

    auto wg = read_wg_config_reply(text_response(R"({"code":426,"message":"Update"})", 426),
                                   "wireguard-user-con-download");
    ASSERT_TRUE(wg);
    EXPECT_EQ(wg->code, 426);
    EXPECT_EQ(upgrade_required_error(*wg->message), "UPGRADE_REQUIRED:Update");
}

struct ExcerptCase {
    const char* name;
    std::string body;
    std::string excerpt;  // expected text after "body: "
    // Names the row in test lists instead of dumping its bytes.
    friend void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }
};

class ParseErrorExcerpt : public testing::TestWithParam<ExcerptCase> {};

// None of the bodies in the table is complete JSON, and that failure is what brings the excerpt
// into the message.
TEST_P(ParseErrorExcerpt, QuotesAtMost200Characters) {
    log::init(log::Filter::parse("off"), log::Style::never);
    auto r = read_sign_up_reply(text_response(GetParam().body, 502), "login");
    ASSERT_FALSE(r);
    const std::string& m = r.error().message;
    // The marker is 10 bytes long, 3 for the dash and 7 for the rest, and everything after it must
    // be the excerpt. The assertion has to come first: `npos` plus 10 wraps to 9, and a wrong tail
    // would be compared.
    auto at = m.find("\u2014 body: ");
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_EQ(m.substr(at + std::string("\u2014 body: ").size()), GetParam().excerpt);
    log::init(log::Filter{}, log::Style::never);
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.append(unit);
    return s;
}

// One character over the limit is dropped and an ellipsis added, which does not count towards the
// 200. In MultiByte201 the body has 402 bytes, of which 400 are quoted.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrorExcerpt,
    testing::Values(ExcerptCase{"Empty", "", ""},
                    ExcerptCase{"Exactly200", repeat("x", 200), repeat("x", 200)},
                    ExcerptCase{"Over200", repeat("x", 201), repeat("x", 200) + "\u2026"},
                    // Characters, not bytes: 200 two-byte characters are quoted whole.
                    ExcerptCase{"MultiByte200", repeat("\u00e9", 200), repeat("\u00e9", 200)},
                    ExcerptCase{"MultiByte201", repeat("\u00e9", 201), repeat("\u00e9", 200) + "\u2026"},
                    // The excerpt is taken after redaction.
                    ExcerptCase{"Redacted", R"({"password":"secret")", R"({"password":"[redacted]")"}),
    test_names::by_name);

TEST_F(ReplyReading, ParseErrorTextCarriesLabelStatusAndPositionTwice) {
    errors_only();
    testing::internal::CaptureStderr();
    auto r = read_sign_up_reply(text_response("<html>\n<body>Bad gateway</body>", 502, "https://api.test/v1/app/login"),
                                "login");
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Response parse error (login, HTTP 502 Bad Gateway): expected value at line 1 column 1 at line 1 col 1 "
              "\u2014 body: <html>\n<body>Bad gateway</body>");
    EXPECT_NE(logged.find("login <- HTTP 502 Bad Gateway from https://api.test/v1/app/login\n"
                          "  parse error: expected value at line 1 column 1 (line 1, column 1)\n"
                          "  body: <html>\n<body>Bad gateway</body>"),
              std::string::npos)
        << logged;
}

TEST_F(ReplyReading, UnknownStatusHasNoPhrase) {
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_text(426), "426 Upgrade Required");
}

TEST_F(ReplyReading, DebugRecordIsRedactedAndCountsBytesBeforeRedaction) {
    enable_debug();
    std::string body = R"({"code":200,"data":{"user_info":{"user_password" : "p\"\u00e9"}},"message":"caf)"
                       "\xC3\xA9\"}";
    testing::internal::CaptureStderr();
    auto r = read_sign_up_reply(text_response(body, 200, "https://api.test/v1/app/login"), "login");
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    // Redaction touches the logged copy alone; the caller still gets the real value, with its
    // escapes resolved.
    EXPECT_EQ(r->data->user_info->user_password, "p\"\u00e9");
    // The byte count is that of the body as received, although the text printed after it has a
    // different length once the value is replaced and the blanks at the colon are gone.
    std::string expected = "login <- 200 OK https://api.test/v1/app/login (" + std::to_string(body.size()) +
                           R"( bytes): {"code":200,"data":{"user_info":{"user_password":"[redacted]"}},"message":"caf)" +
                           "\xC3\xA9\"}";
    EXPECT_NE(logged.find(expected), std::string::npos) << logged;
    // The escaped spelling occurs in the password and nowhere else in the body, so finding it
    // would mean that part of the value was logged.
    EXPECT_EQ(logged.find("\\u00e9"), std::string::npos) << "the password must not reach the log";
}

TEST_F(ReplyReading, NothingLoggedWhenLevelsAreOff) {
    log::init(log::Filter::parse("off"), log::Style::never);
    testing::internal::CaptureStderr();
    // One reply parses and the other does not, which gives both the debug record and the parse
    // error record a chance to appear.
    auto ok = read_common_reply(text_response(R"({"code":200})"), "token-verification");
    auto bad = read_common_reply(text_response("nope"), "token-verification");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(bad);
}

TEST_F(ReplyReading, BodyThatCouldNotBeReadIsNamed) {
    errors_only();
    auto reply = text_response(R"({"code":2)", 200);
    // With `body_error` set, the half body is not parsed: the message names the read failure, and
    // no parse error is logged although the error level is on.
    reply.body_error = Error{"connection closed before the whole body arrived"};
    testing::internal::CaptureStderr();
    auto r = read_common_reply(reply, "resend-otp");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "resend-otp \u2014 failed reading response body (200 OK): connection closed before the whole body arrived");
}

TEST_F(ReplyReading, BodyDecodedByDeclaredCharset) {
    errors_only();
    // The declared `iso-8859-1` is decoded as windows-1252, so byte 0x80 becomes the euro sign
    // instead of a control character.
    auto latin = text_response("{\"code\":200,\"message\":\"caf\xE9 \x80\"}");
    latin.charset = "iso-8859-1";
    auto r = read_common_reply(latin, "resend-otp");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->message, "caf\u00e9 \u20ac");

    // Without a charset the body is read as UTF-8. 0xFF can start no character and 0xC3 lacks its
    // second byte, so each becomes one U+FFFD, while the `z` after them is kept and the JSON still
    // parses.
    auto broken = text_response("{\"code\":200,\"message\":\"a\xFF\xC3z\"}");
    auto u = read_common_reply(broken, "resend-otp");
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->message, "a\uFFFD\uFFFDz");
}

}  // namespace
}  // namespace qirv::api
