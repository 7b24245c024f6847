/*
 * Checks how JSON replies of the API are read into records and how sign-up data is written back.
 * Two tables put a single value into a fixed envelope, so that a row shows what the value becomes:
 * a number or flag, absent, or a failure with its full text. The shape table feeds whole documents
 * and expects the stopping column as part of the text, so moving a space in a row can change its
 * result. The closing tests write records, and the last one reads its own output again.
 */
#include "api/records.h"
#include "case_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

namespace qirv::api {
namespace {

constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();

// The failure of a read as one text, or "ok".
template <class T>
std::string failure_text(const Parsed<T>& p) {
    // A read that wrongly succeeds gives "ok", so a test that expects a failure can compare texts
    // directly and still shows what happened.
    return p ? "ok" : p.failure.text();
}

struct NumberCase {
    const char* json;  // the value of `code`
    std::variant<std::int32_t, std::nullopt_t, const char*> expected;  // value, absent, or failure text
};

class CodeMember : public testing::TestWithParam<NumberCase> {};

TEST_P(CodeMember, ReadsLenientlyOrFailsWithItsText) {
    const auto& c = GetParam();
    // The prefix is 8 characters long, so the value starts at column 9, and the columns in the
    // table rest on that. For true the value ends at column 12 and the failure names 13, the
    // closing brace.
    std::string text = std::string("{\"code\":") + c.json + "}";
    auto r = read_common_api_response(text);
    // The alternative a row holds picks the check, which keeps absent apart from zero: an empty
    // text must leave code without a value, while "nan" must give 0.
    if (auto* failure = std::get_if<const char*>(&c.expected)) {
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.failure.text(), *failure);
    } else if (std::holds_alternative<std::nullopt_t>(c.expected)) {
        ASSERT_TRUE(r) << failure_text(r);
        EXPECT_FALSE(r.value->code.has_value()) << text;
    } else {
        // ASSERT leaves the test when the read failed, before r.value is dereferenced below.
        ASSERT_TRUE(r) << failure_text(r);
        EXPECT_EQ(r.value->code, std::get<std::int32_t>(c.expected)) << text;
    }
}

// Fractions are cut toward zero, then the number is held to 64 bits and only afterwards narrowed
// to its low 32 bits. So 1e30 becomes 2^63 - 1, whose low bits are all ones, and reads as -1;
// clamping straight to 32 bits would give 2147483647. Failure texts quote the value trimmed, or
// for arrays and objects rewritten without spaces and with sorted keys, but the column still
// counts the text as sent: the array row quotes a shorter form and yet stops at column 27.
INSTANTIATE_TEST_SUITE_P(
    Table, CodeMember,
    testing::Values(NumberCase{"200", 200}, NumberCase{"\"200\"", 200}, NumberCase{"200.9", 200},
                    NumberCase{"\" 200 \"", 200}, NumberCase{"\"\\u00a0200\\u3000\"", 200},  // Unicode spaces trimmed
                    NumberCase{"\"+7\"", 7}, NumberCase{"\"-7\"", -7}, NumberCase{"-200.9", -200},
                    NumberCase{"\"\"", std::nullopt}, NumberCase{"\"   \"", std::nullopt},
                    NumberCase{"null", std::nullopt},
                    NumberCase{"4294967496", 200},        // 2^32 + 200 keeps its low 32 bits
                    NumberCase{"2147483648", INT32_MIN},  // 2^31
                    NumberCase{"\"inf\"", -1},            // saturates to the 64-bit maximum, low bits all ones
                    NumberCase{"\"-Infinity\"", 0},       // 64-bit minimum: low 32 bits zero
                    NumberCase{"\"nan\"", 0}, NumberCase{"\"1e3\"", 1000}, NumberCase{"\"1.\"", 1},
                    NumberCase{"\".5\"", 0}, NumberCase{"1e30", -1},
                    // JSON integers beyond 64 bits saturate before narrowing.
                    NumberCase{"18446744073709551616", -1}, NumberCase{"-9223372036854775809", 0},
                    NumberCase{"true", "expected a number, got true at line 1 column 13"},
                    NumberCase{"\"12abc\"", "expected a number, got string \"12abc\" at line 1 column 16"},
                    NumberCase{"\" 1 2 \"", "expected a number, got string \"1 2\" at line 1 column 16"},
                    NumberCase{"\"+\"", "expected a number, got string \"+\" at line 1 column 12"},
                    NumberCase{"\"a\\\"b\"", "expected a number, got string \"a\\\"b\" at line 1 column 15"},
                    NumberCase{"\"+-5\"", "expected a number, got string \"+-5\" at line 1 column 14"},
                    NumberCase{"[1, {\"b\":1,\"a\":2}]",
                               "expected a number, got [1,{\"a\":2,\"b\":1}] at line 1 column 27"},
                    NumberCase{"{}", "expected a number, got {} at line 1 column 11"}),
    [](const auto& info) { return test_names::spelled(info.param.json); });

// These members are 64 bits wide, so the saturated value shows without the narrowing that turns it
// into -1 or 0 in code. The ip_id text is one below the 64-bit minimum and must stop at that
// minimum instead of wrapping to a positive number.
TEST(LenientNumber, SixtyFourBitMembersSaturate) {
    auto r = read_sign_up_response(R"({"data":{"servers":[{"vpn_server_id":1e30,"ip_id":"-9223372036854775809"}]}})");
    ASSERT_TRUE(r) << failure_text(r);
    const auto& s = r.value->data->servers->at(0);
    EXPECT_EQ(s.vpn_server_id, I64_MAX);
    EXPECT_EQ(s.ip_id, std::numeric_limits<std::int64_t>::min());
}

struct FlagCase {
    const char* json;
    std::variant<bool, std::nullopt_t, const char*> expected;
};

class FlagMember : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagMember, ReadsLenientlyOrFailsWithItsText) {
    const auto& c = GetParam();
    // Here the prefix is 40 characters long. The four characters of "On" fill columns 41 to 44,
    // and the failure names 45, the innermost closing brace.
    std::string text = std::string("{\"data\":{\"user_info\":{\"is_user_expired\":") + c.json + "}}}";
    auto r = read_sign_up_response(text);
    if (auto* failure = std::get_if<const char*>(&c.expected)) {
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.failure.text(), *failure);
        // A row that expects a failure must end here, because the lines below dereference r.value.
        return;
    }
    ASSERT_TRUE(r) << failure_text(r);
    auto v = r.value->data->user_info->is_user_expired;
    if (std::holds_alternative<std::nullopt_t>(c.expected))
        EXPECT_FALSE(v.has_value()) << text;
    else
        EXPECT_EQ(v, std::get<bool>(c.expected)) << text;
}

// Text is trimmed and compared without regard to case, and the failure quotes it in lower case,
// hence "on" for "On". A number is true when it is not zero, with no cutting of the fraction
// first: -0.5 gives true, though a number member would cut it to 0. Empty text and null mean
// absent, not false. Each row is named after its JSON, and GoogleTest wants unique names within a
// suite, so a value must not be listed twice.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagMember,
    testing::Values(FlagCase{"\"Yes\"", true}, FlagCase{"\"TRUE\"", true}, FlagCase{"\"y\"", true},
                    FlagCase{"\"1\"", true}, FlagCase{"1", true}, FlagCase{"2", true}, FlagCase{"-0.5", true},
                    FlagCase{"true", true}, FlagCase{"\"N\"", false}, FlagCase{"\"no\"", false},
                    FlagCase{"\" 0 \"", false}, FlagCase{"0", false}, FlagCase{"0.0", false},
                    FlagCase{"false", false}, FlagCase{"\"\"", std::nullopt}, FlagCase{"null", std::nullopt},
                    // The failure stops after the value and the brace that closes its record.
                    FlagCase{"\"On\"", "expected a bool, got \"on\" at line 1 column 45"},
                    FlagCase{"[]", "expected a bool, got [] at line 1 column 43"},
                    FlagCase{"{\"x\":[true]}", "expected a bool, got {\"x\":[true]} at line 1 column 53"}),
    [](const auto& info) { return test_names::spelled(info.param.json); });

// The word "true" would do for a flag but fails here, as does a bare true, because is_free is an
// integer. The bare value ends at column 35 and the failure names the brace at 36; the two quotes
// of the text form move that to 38.
TEST(ServerIntegers, IsMembersAreNumbersNotFlags) {
    auto ok = read_sign_up_response(R"({"data":{"servers":[{"is_free":"1"},{"is_free":1}]}})");
    ASSERT_TRUE(ok) << failure_text(ok);
    EXPECT_EQ(ok.value->data->servers->at(0).is_free, 1);
    EXPECT_EQ(ok.value->data->servers->at(1).is_free, 1);

    auto flag = read_sign_up_response(R"({"data":{"servers":[{"is_free":true}]}})");
    EXPECT_EQ(failure_text(flag), "expected a number, got true at line 1 column 36");
    auto word = read_sign_up_response(R"({"data":{"servers":[{"is_free":"true"}]}})");
    EXPECT_EQ(failure_text(word), "expected a number, got string \"true\" at line 1 column 38");
}

struct ShapeCase {
    const char* name;
    const char* text;
    const char* failure;  // nullptr: reads
};

class SignUpShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(SignUpShapes, ReadWholeOrFailAtTheStoppingPlace) {
    const auto& c = GetParam();
    auto r = read_sign_up_response(c.text);
    if (c.failure)
        EXPECT_EQ(failure_text(r), c.failure) << c.text;
    else
        EXPECT_TRUE(r) << failure_text(r);
}

// An array is read as a record by position, and the length in a failure is the index of the member
// that could not be filled. For [] the integer code may be left out, so reading stops at data with
// length 1, not 0. For [null,null] as data, user_type, user_status and show_banner are passed over
// and price_plan stops it at 5. A key repeated after null is still a duplicate; there the key
// closes at column 20 and 21 counts the space after it. Unknown keys are skipped whatever they
// hold, and Code is not code.
INSTANTIATE_TEST_SUITE_P(
    Table, SignUpShapes,
    testing::Values(
        ShapeCase{"EmptyObject", "{}", nullptr},
        ShapeCase{"WhiteSpaceAround", " \r\n\t{} \n", nullptr},
        ShapeCase{"UnknownAndMiscasedKeysSkipped", R"({"Code":"x","Data":[1],"extra":{"a":[]}})", nullptr},
        ShapeCase{"DuplicateKey", R"({"code":200,"code":200})", "duplicate field `code` at line 1 column 18"},
        ShapeCase{"DuplicateAfterNull", R"({"code":null, "code" :1})",
                  "duplicate field `code` at line 1 column 21"},
        ShapeCase{"DuplicateNested", R"({"data":{"user_info":{"user_name":"a","user_name":"b"}}})",
                  "duplicate field `user_name` at line 1 column 49"},
        ShapeCase{"TrailingText", "{} x", "trailing characters at line 1 column 4"},
        ShapeCase{"NotJson", "<html>", "expected value at line 1 column 1"},
        ShapeCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ShapeCase{"NullEnvelope", "null", "invalid type: unit value, expected struct SignUpResponse at line 1 column 4"},
        ShapeCase{"StringEnvelope", "\"ok\"",
                  "invalid type: string \"ok\", expected struct SignUpResponse at line 1 column 4"},
        ShapeCase{"EmptyArrayEnvelope", "[]",
                  "invalid length 1, expected struct SignUpResponse with 3 elements at line 1 column 2"},
        ShapeCase{"PositionalEnvelope", R"([200, {}, "hi"])", nullptr},
        ShapeCase{"PositionalEnvelopeWithoutMessage", "[200,null]",
                  "invalid length 2, expected struct SignUpResponse with 3 elements at line 1 column 10"},
        ShapeCase{"TooLongPositional", R"([200, {}, "hi", 4])", "trailing characters at line 1 column 17"},
        ShapeCase{"DataNull", R"({"data":null})", nullptr},
        ShapeCase{"DataEmptyArray", R"({"data":[]})",
                  "invalid length 0, expected struct SignUpResponseData with 11 elements at line 1 column 10"},
        ShapeCase{"DataEmptyText", R"({"data":""})",
                  "invalid type: string \"\", expected struct SignUpResponseData at line 1 column 10"},
        ShapeCase{"ServerLatNumber", R"({"data":{"servers":[{"lat":1.5}]}})",
                  "invalid type: floating point `1.5`, expected a string at line 1 column 30"},
        ShapeCase{"ServerNull", R"({"data":{"servers":[{}, null]}})",
                  "invalid type: unit value, expected struct ServerInformation at line 1 column 28"},
        ShapeCase{"ServersObject", R"({"data":{"servers":{}}})",
                  "invalid type: map, expected a sequence at line 1 column 19"},
        ShapeCase{"MessageObject", R"({"message":{"a":1}})",
                  "invalid type: map, expected a string at line 1 column 11"},
        ShapeCase{"UserDataShortPositional", R"({"data":{"user_info":["a"]}})",
                  "invalid length 1, expected struct UserData with 7 elements at line 1 column 26"},
        // Integer and flag members may be left out of a positional record, a JSON value may not.
        ShapeCase{"DataPositionalStopsAtPricePlan", R"({"data":[null,null]})",
                  "invalid length 5, expected struct SignUpResponseData with 11 elements at line 1 column 19"},
        ShapeCase{"GoogleConfigPositional", R"({"data":{"google_signup_config":["id"]}})", nullptr},
        ShapeCase{"LenientInPositional", R"([true , {}])", "expected a number, got true at line 1 column 8"}),
    test_names::by_name);

// A map where text belongs is refused before its brace is consumed, so the column is that of the
// colon: 8 in the first reply, 19 in the second. Lenient members differ, failing only after the
// whole value. The code beside the text stays lenient, and "426" reads as 426.
TEST(CommonEnvelopes, DataMustBeText) {
    EXPECT_EQ(failure_text(read_common_api_response(R"({"data":{}})")),
              "invalid type: map, expected a string at line 1 column 8");
    EXPECT_EQ(failure_text(read_wg_config_response(R"({"code":426,"data":{"x":1}})")),
              "invalid type: map, expected a string at line 1 column 19");
    auto wg = read_wg_config_response(R"({"code":"426","data":"QUJD","message":"Please update"})");
    ASSERT_TRUE(wg);
    EXPECT_EQ(*wg.value, (WgConfigResponse{426, "QUJD", "Please update"}));
}

// The array fills two members and the third may not be left out, so the length is 2. Column 26 is
// the bracket that closes the inner array.
TEST(PositionalForm, ServerInformationWithFewMembers) {
    auto r = read_sign_up_response(R"({"data":{"servers":[[7, 8]]}})");
    EXPECT_EQ(failure_text(r),
              "invalid length 2, expected struct ServerInformation with 23 elements at line 1 column 26");
}

TEST(TextMembers, KeptExactly) {
    auto r = read_sign_up_response(R"({"message":"  caf\u00e9 \"x\"\n "})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value->message, "  caf\xC3\xA9 \"x\"\n ");
}

// Absent members are written as null rather than dropped. The keys come in the order that
// positional records count by: price_plan is sixth, which is index 5 in the shape table.
TEST(Writer, EveryMemberAbsentGivesAllKeysNull) {
    EXPECT_EQ(write_sign_up_response_data({}),
              R"({"user_info":null,"servers":null,"user_type":null,"user_status":null,"show_banner":null,)"
              R"("price_plan":null,"privacy_policy_url":null,"terms_and_condition_url":null,)"
              R"("google_signup_config":null,"message":null,"response_code":null})");
    // emplace() makes a member present but empty, and that must stay distinct from absent: an
    // empty list is written as [], and an empty record as an object whose members are null.
    SignUpResponseData d;
    d.servers.emplace();
    d.google_signup_config.emplace();
    auto text = write_sign_up_response_data(d);
    EXPECT_NE(text.find(R"("servers":[],)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("google_signup_config":{"client_id":null,"is_enabled":null})"), std::string::npos) << text;
}

TEST(Writer, PricePlanKeysSortedAtEveryDepthLastRepeatWins) {
    auto r = read_sign_up_response_data(
        R"({"price_plan":{"b":[{"z":1,"a":2.50}],"a":-3,"\u00e9":1e30,"a":"x","c":100.0,"d":1e-7}})");
    ASSERT_TRUE(r) << failure_text(r);
    auto text = write_sign_up_response_data(*r.value);
    // The closing brace and comma belong to the searched text, so an extra key after the last one
    // would fail the test too.
    EXPECT_NE(text.find(R"("price_plan":{"a":"x","b":[{"a":2.5,"z":1}],"c":100.0,"d":1e-7,"é":1e30},)"),
              std::string::npos)
        << text;
}

TEST(Writer, LenientFormsComeBackPlainAndRoundTrip) {
    const char* reply = R"({"code":"200","message":"ok","data":{
        "user_info":{"user_name":"a@b.c","user_password":"p\"w","expire_in_days":" 12 ","is_user_expired":"no",
                     "validity_date":"2026-12-31"},
        "servers":[{"vpn_server_id":"17","ip_id":-4,"countryName":"Germany","ip":"1.2.3.4:443","is_free":"1",
                    "type":5.0,"priority":"3","lat":"52.5"}],
        "user_type":"2","show_banner":"yes","price_plan":[1,{"k":null}],
        "google_signup_config":{"client_id":"cid","is_enabled":1},"response_code":"200"}})";
    auto first = read_sign_up_response(reply);
    ASSERT_TRUE(first) << failure_text(first);
    const auto& data = *first.value->data;
    EXPECT_EQ(data.user_info->expire_in_days, 12);
    EXPECT_EQ(data.user_info->is_user_expired, false);
    EXPECT_EQ(data.servers->at(0).vpn_server_id, 17);
    EXPECT_EQ(data.show_banner, true);

    // The written form holds plain types: is_free arrived as the text "1" and leaves as a number,
    // show_banner arrived as "yes" and leaves as true. The quote inside the password must be
    // escaped again, or the text could not be read back.
    auto stored = write_sign_up_response_data(data);
    EXPECT_NE(stored.find(R"("is_free":1,)"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("show_banner":true,)"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("user_password":"p\"w")"), std::string::npos) << stored;

    auto again = read_sign_up_response_data(stored);
    ASSERT_TRUE(again) << failure_text(again);
    // Equal records show that no member was lost or altered on the way through text. Writing the
    // reread record must then give the same bytes, so storing this data again does not change it.
    EXPECT_EQ(*again.value, data);
    EXPECT_EQ(write_sign_up_response_data(*again.value), stored);
}

}  // namespace
}  // namespace qirv::api
