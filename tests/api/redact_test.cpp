/*
 * Runs a table of input and output texts through `redact_sensitive_json` and compares the results
 * whole. The rows fall into string values that get replaced, values of other kinds that pass
 * through, and cut-off strings that come back unchanged. Fixture, test body and table meet in the
 * row type, which supplies the input and the expected text.
 */
#include "api/redact.h"
#include "case_names.h"

#include <gtest/gtest.h>

#include <ostream>

namespace qirv::api {
namespace {

struct RedactCase {
    const char* name;
    const char* in;
    const char* out;
    // Names the row in test lists instead of dumping its bytes.
    friend void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }
};

class Redaction : public testing::TestWithParam<RedactCase> {};

// Since the full text is compared, a row also fails when something beside the value moves: in
// SpacesAroundColonDisappear the blanks at the colon go, but the one before the brace stays.
TEST_P(Redaction, ReplacesPasswordStringsOnly) { EXPECT_EQ(redact_sensitive_json(GetParam().in), GetParam().out); }

// In EscapedQuoteInValue the escaped quote does not end the value, and the doubled backslash
// leaves the following quote as the real end, so `next` survives. NotJsonAtAll shows that matching
// needs no valid JSON around it: the bare `password:` stays and the quoted key is handled.
INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    testing::Values(
        RedactCase{"Plain", R"({"password":"hunter2"})", R"({"password":"[redacted]"})"},
        RedactCase{"AllThreeKeysAnyDepth",
                   R"({"a":{"user_password":"x","b":[{"store_password":"y"}]},"password":"z"})",
                   R"({"a":{"user_password":"[redacted]","b":[{"store_password":"[redacted]"}]},"password":"[redacted]"})"},
        RedactCase{"EmptyValue", R"({"password":"","x":1})", R"({"password":"[redacted]","x":1})"},
        RedactCase{"SpacesAroundColonDisappear", "{\"password\" :\t \"x\" }", R"({"password":"[redacted]" })"},
        RedactCase{"UnicodeSpaceSkipped", "{\"password\"\u00a0:\u3000\"x\"}", R"({"password":"[redacted]"})"},
        RedactCase{"EscapedQuoteInValue", R"({"password":"a\"b\\","next":1})", R"({"password":"[redacted]","next":1})"},
        RedactCase{"NullNumberObjectUnchanged", R"({"password":null,"user_password":5,"store_password":{"a":"b"}})",
                   R"({"password":null,"user_password":5,"store_password":{"a":"b"}})"},
        RedactCase{"UnclosedStringUnchanged", R"({"password":"abc)", R"({"password":"abc)"},
        RedactCase{"QuoteAtEndUnchanged", R"({"password":")", R"({"password":")"},
        RedactCase{"BackslashAtEndUnchanged", R"({"password":"ab\)", R"({"password":"ab\)"},
        RedactCase{"CaseSensitive", R"({"Password":"x","PASSWORD":"y"})", R"({"Password":"x","PASSWORD":"y"})"},
        RedactCase{"OtherKeysEndingInPassword", R"({"new_password":"x","passwords":"y"})",
                   R"({"new_password":"x","passwords":"y"})"},
        RedactCase{"NotJsonAtAll", "password: \"x\" \"password\":\"y\" caf\u00e9",
                   "password: \"x\" \"password\":\"[redacted]\" caf\u00e9"},
        RedactCase{"Empty", "", ""}),
    test_names::by_name);

}  // namespace
}  // namespace qirv::api
