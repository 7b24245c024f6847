// Sign-in, account, secure-store, sign-up, one-time-code, password-reset and
// public-IP commands against a fake API on loopback and a real store.

#include "fake_api.h"
#include "support.h"

#include "app/account_commands.h"
#include "store/store_testing.h"

namespace qirv::app::test {
namespace {

using qirv::test::Reply;

// Builds a successful login reply with one server of type 5. `user_info` goes in as given, so a
// null argument leaves a null member that the caller can replace or erase.
nlohmann::json account(nlohmann::json user_info) {
    return {{"code", 200},
            {"data",
             {{"user_info", std::move(user_info)},
              {"user_type", 2},
              {"servers", {{{"vpn_server_id", 1}, {"ip_id", 10}, {"ip", "10.0.0.1:51820"}, {"type", 5}}}}}}};
}

class AccountCommands : public CommandFixture {
protected:
    // The store is opened first because a sign-in fails when it cannot save. `api` is a member and
    // exists before this runs, so its address is known here.
    void SetUp() override {
        open_store();
        ctx->api.settings.default_base_url = api.base();
        ctx->api.settings.application_id = "abcdefghijklmnopqrstuvwxyz";
    }
    CommandReply login(const std::string& user, const std::string& pass) {
        return call("login", {{"username", user}, {"password", pass}});
    }
    // An absent entry gives an empty optional and a stored empty text gives `""`; the tests rely
    // on that difference, for example for an empty pending password.
    std::optional<std::string> text(const std::string& key) { return store::store_get_string(ctx->store, key); }

    FakeApi api;
};

TEST_F(AccountCommands, LoginKeepsTheServicesCredentialsWhereItSendsThem) {
    struct Case {
        nlohmann::json user_info;
        const char* kept_name;
        const char* kept_password;
    };
    // Name and password are chosen separately: what the service returns wins, and what was typed
    // fills the gap. In the third row the name comes from the service and the password from the
    // user.
    for (const Case& c : {Case{{{"user_name", "srv@x"}, {"user_password", "srvpw"}}, "srv@x", "srvpw"},
                          Case{nullptr, "typed@x", "typedpw"},
                          Case{{{"user_name", "srv@x"}}, "srv@x", "typedpw"}}) {
        auto reply = account(nullptr);
        // A null row stands for a reply without the member at all, so it is erased instead of
        // being sent as null.
        if (c.user_info.is_null())
            reply["data"].erase("user_info");
        else
            reply["data"]["user_info"] = c.user_info;
        api.answer("login", reply);
        auto r = login("typed@x", "typedpw");
        ASSERT_OK(r);
        EXPECT_EQ(text("logged_user_name"), c.kept_name);
        EXPECT_EQ(text("logged_user_password"), c.kept_password);
        EXPECT_TRUE(text("login_response"));
    }
    // The last round stored `srv@x`, yet the request carries the typed name: the service's version
    // affects what is kept, not what is sent. The device id sent is the one in the store.
    auto body = api.bodies("login").back();
    EXPECT_EQ(body["username"], "typed@x");
    EXPECT_EQ(body["device_id"], text("device_id"));
    EXPECT_EQ(body["osName"], "Windows");  // the service expects the fixed device texts on every build
}

TEST_F(AccountCommands, LoginAnswersTheAccountView) {
    api.answer("login", account({{"user_name", "a@b"}, {"validity_date", " 2026-06-01 "}}));
    auto r = login("a@b", "pw");
    ASSERT_OK(r);
    // The fixture's clock stands at 2026-05-28T20:26:40Z in a zone of UTC.
    EXPECT_EQ(*r,
              "{\"userInfo\":{\"userName\":\"a@b\",\"userType\":2,\"isUserExpired\":false,\"expireInDays\":null,"
              "\"validityDate\":\" 2026-06-01 \",\"subscriptionEndAction\":null,\"isExpired\":false,"
              "\"daysRemaining\":4,\"expiryDateText\":\"1 Jun 2026\"},\"servers\":[{\"vpnServerId\":1,\"ipId\":10,"
              "\"countryName\":\"\",\"countryShortCode\":\"\",\"serverName\":\"\",\"serverCity\":\"\",\"isFree\":0,"
              "\"vpnType\":5,\"typeTxt\":\"\",\"priority\":999,\"isFastServer\":0,\"isGaming\":0,"
              "\"isOnlineStream\":0}]}");
    // The view is built again from the stored login reply and must match the answer to the sign-in
    // exactly.
    EXPECT_EQ(*call("get_login_data"), *r);
    EXPECT_EQ(*call("check_auth"), "true");
}

TEST_F(AccountCommands, RefusedSignInsKeepThePreviousState) {
    // A good sign-in comes first, so that there is a name and a marker which the refusals below
    // could damage, and stored credentials for `sync_account` to use.
    api.answer("login", account({{"user_name", "first@x"}}));
    ASSERT_OK(login("first@x", "pw"));
    auto marker = text("key-access-token");

    struct Case {
        nlohmann::json reply;
        const char* login_error;
        const char* sync_error;
    };
    // The service's message wins whenever it is present, even when empty, so `""` reaches the
    // caller as an empty error. Only without a message do the two commands use their own texts. A
    // reply without a code counts as refused, and code 200 without data is an error as well.
    for (const Case& c : {Case{{{"code", 401}, {"message", "Wrong password"}}, "Wrong password", "Wrong password"},
                          Case{{{"code", 401}}, "Login failed", "Sync failed"},
                          Case{{{"message", "no code"}}, "no code", "no code"},
                          Case{{{"code", 500}, {"message", ""}}, "", ""},
                          Case{{{"code", 200}}, "Empty response from server", "Empty response from server"}}) {
        // Signing in and syncing post to the same endpoint, so one prepared answer serves both
        // calls.
        api.answer("login", c.reply);
        EXPECT_EQ(login("other@x", "x").error().message, c.login_error);
        EXPECT_EQ(call("sync_account").error().message, c.sync_error);
        EXPECT_EQ(text("logged_user_name"), "first@x");
        EXPECT_EQ(text("key-access-token"), marker);
    }
}

TEST_F(AccountCommands, EachLoginMakesANewMarkerAndSyncKeepsIt) {
    api.answer("login", account({{"user_name", "a@b"}}));
    ASSERT_OK(login("a@b", "pw"));
    auto first = text("key-access-token");
    ASSERT_OK(login("a@b", "pw"));
    auto second = text("key-access-token");
    // The marker is made anew at each sign-in, even for the same user, while a sync renews the
    // account data and leaves it alone.
    EXPECT_NE(first, second);
    ASSERT_OK(call("sync_account"));
    EXPECT_EQ(text("key-access-token"), second);
    // The last recorded body is that of the sync, which shows that it sends the stored password.
    EXPECT_EQ(api.bodies("login").back()["password"], "pw");
}

TEST_F(AccountCommands, SyncAndAccountNeedStoredValues) {
    // A name without a password is not enough to sync, and the command has to notice this before
    // it sends anything.
    put("logged_user_name", "a@b");
    EXPECT_EQ(call("sync_account").error().message, "Not logged in");
    EXPECT_EQ(api.requests().size(), 0u);
    EXPECT_EQ(call("get_login_data").error().message, "Not logged in");
    // The text is valid JSON but `servers` has the wrong type. Column 12 is the position of the
    // `5`, and the parser's text is passed on as it is.
    put("login_response", "{\"servers\":5}");
    EXPECT_EQ(call("get_login_data").error().message, "invalid type: integer `5`, expected a sequence at line 1 column 12");
    // What counts is whether the marker is a text, not what it says: the number 5 means signed
    // out, the empty text signed in.
    put("key-access-token", 5);
    EXPECT_EQ(*call("check_auth"), "false");
    put("key-access-token", "");
    EXPECT_EQ(*call("check_auth"), "true");
}

TEST_F(AccountCommands, SavingRefusedEndsTheSignIn) {
    api.answer("login", account({{"user_name", "a@b"}}));
    // The service accepts this sign-in, but its result cannot be kept. The command must then fail
    // as a whole, so that nobody appears signed in without stored credentials.
    store::testing::close_store();
    EXPECT_EQ(login("a@b", "pw").error().message, "secure store not initialized");
    EXPECT_EQ(*call("check_auth"), "false");
    EXPECT_EQ(call("get_login_data").error().message, "Not logged in");
}

TEST_F(AccountCommands, SecureStoreRoadAndLogout) {
    // The fixture has already opened the store; closing it gives this test the state of a fresh
    // start.
    store::testing::close_store();
    EXPECT_EQ(*call("is_first_run"), "true");
    EXPECT_EQ(*call("secure_store_status"), "\"ok\"");
    EXPECT_EQ(*call("is_first_run"), "true");  // a key alone writes no store file
    // The first saved sign-in is what creates the store file and ends the first run.
    api.answer("login", account({{"user_name", "a@b"}}));
    ASSERT_OK(login("a@b", "pw"));
    EXPECT_EQ(*call("is_first_run"), "false");
    // Signing out removes the store file, so the application is back at its first run. The second
    // call below finds nothing to remove and must still succeed.
    EXPECT_EQ(*call("logout"), "null");
    EXPECT_EQ(*call("is_first_run"), "true");
    EXPECT_EQ(*call("check_auth"), "false");
    EXPECT_EQ(*call("logout"), "null");

    // Without a usable credential store the user has to agree to a key file.
    credentials->available = false;
    EXPECT_EQ(*call("secure_store_status"), "\"needs_decision\"");
    EXPECT_EQ(*call("accept_file_fallback"), "null");
    // Writing and reading back proves that the store is usable with the key file.
    put("device_id", "d");
    EXPECT_EQ(text("device_id"), "d");
}

TEST_F(AccountCommands, SignUpStoresThePendingAccountBeforeAsking) {
    // The passwords are compared exactly: a trailing blank or a different case is a mismatch. The
    // check comes before any effect, so there is neither a request nor a store file afterwards.
    EXPECT_EQ(call("sign_up", {{"username", "n@x"}, {"password", "pw"}, {"confirmPassword", "pw "}}).error().message,
              "Passwords do not match");
    EXPECT_EQ(call("sign_up", {{"username", "n@x"}, {"password", "pw"}, {"confirmPassword", "PW"}}).error().message,
              "Passwords do not match");
    EXPECT_EQ(api.requests().size(), 0u);
    EXPECT_FALSE(store::store_exists(ctx->store));

    // The pending account is stored before the request goes out, so it remains after a refusal,
    // even with an empty password.
    api.answer("sign-up", {{"code", 422}});
    EXPECT_EQ(call("sign_up", {{"username", "n@x"}, {"password", ""}, {"confirmPassword", ""}}).error().message,
              "Sign up failed");
    EXPECT_EQ(text("pending_username"), "n@x");
    EXPECT_EQ(text("pending_password"), "");

    api.answer("sign-up", {{"code", 200}, {"message", "check your mail"}});
    // The leading blank is kept, and the answer is the user name as a JSON text, not the service's
    // message.
    auto r = call("sign_up", {{"username", " n@x"}, {"password", "pw"}, {"confirmPassword", "pw"}});
    ASSERT_OK(r);
    EXPECT_EQ(*r, "\" n@x\"");
    auto body = api.bodies("sign-up").back();
    EXPECT_EQ(body.size(), 20u);
    EXPECT_EQ(body["application_version_code"], 6);
    EXPECT_EQ(body["last_login_ip"], "");
    EXPECT_EQ(body["password_confirmation"], "pw");
    // One device id fills three members of the body.
    EXPECT_EQ(body["udid"], body["device_id"]);
    EXPECT_EQ(body["onesignal_push_subscription_id"], body["device_id"]);
    // The version code is the one member sent as a number; the service gets texts for the rest.
    for (auto& [k, v] : body.items())
        if (k != "application_version_code") {
            EXPECT_TRUE(v.is_string()) << k;
        }

    // When the pending account cannot be stored, the sign-up stops before asking. The count stays
    // at 2: the refused request and the accepted one.
    store::testing::close_store();
    EXPECT_EQ(call("sign_up", {{"username", "n@x"}, {"password", "pw"}, {"confirmPassword", "pw"}}).error().message,
              "secure store not initialized");
    EXPECT_EQ(api.bodies("sign-up").size(), 2u);
}

TEST_F(AccountCommands, VerifyOtpSignsInOnlyThePendingUser) {
    put("pending_username", "n@x");
    put("pending_password", "pw");
    api.answer("token-verification", {{"code", 200}, {"message", "verified"}});
    api.answer("login", account({{"user_name", "n@x"}}));

    // A reset code, or another context spelling: accepted, nothing stored.
    for (const char* context : {"forgot_pass", "", "Sign_up"}) {
        auto r = call("verify_otp", {{"username", "n@x"}, {"token", "12ab"}, {"otpContext", context}});
        ASSERT_OK(r);
        EXPECT_EQ(*r, "{\"isLoginSuccess\":false,\"loginData\":null}");
    }
    EXPECT_EQ(api.bodies("login").size(), 0u);
    // The whole body is compared, so an extra member would fail too. The code `12ab` goes out as
    // typed, without a check for digits.
    EXPECT_EQ(api.bodies("token-verification").back(),
              (nlohmann::json{{"application_id", "abcdefghijklmnopqrstuvwxyz"}, {"token", "12ab"},
                              {"token_type", "1"}, {"username", "n@x"}}));

    // Another user name never signs in with the pending password.
    auto other = call("verify_otp", {{"username", "someone@else"}, {"token", "1"}, {"otpContext", "sign_up"}});
    EXPECT_EQ(*other, "{\"isLoginSuccess\":false,\"loginData\":null}");
    EXPECT_EQ(api.bodies("login").size(), 0u);

    // Both conditions hold now, the context and the pending name, so the stored pending password
    // is used to sign in.
    auto r = call("verify_otp", {{"username", "n@x"}, {"token", "1234"}, {"otpContext", "sign_up"}});
    ASSERT_OK(r);
    EXPECT_EQ(r->rfind("{\"isLoginSuccess\":true,\"loginData\":{\"userInfo\":{\"userName\":\"n@x\"", 0), 0u);
    EXPECT_EQ(api.bodies("login").back()["password"], "pw");
    auto s = stored();
    // `operator[]` on an object that is not const yields null for an absent member, so this holds
    // whether the entries were removed or set to null.
    EXPECT_TRUE(s["pending_username"].is_null());
    EXPECT_TRUE(s["pending_password"].is_null());
    EXPECT_EQ(text("logged_user_password"), "pw");
    EXPECT_TRUE(text("key-access-token"));
}

TEST_F(AccountCommands, VerifyOtpRefusalsAndFailedSignIns) {
    put("pending_username", "n@x");
    put("pending_password", "pw");
    // A refused code ends the command with an error: the fallback text when there is no message,
    // and the service's own text when there is one, even an empty one.
    api.answer("token-verification", {{"code", 400}});
    EXPECT_EQ(call("verify_otp", {{"username", "n@x"}, {"token", "1"}, {"otpContext", "sign_up"}}).error().message,
              "Invalid code");
    api.answer("token-verification", {{"code", 400}, {"message", ""}});
    EXPECT_EQ(call("verify_otp", {{"username", "n@x"}, {"token", "1"}, {"otpContext", "sign_up"}}).error().message, "");

    // Here the code is accepted and the sign-in after it fails. That is not an error of the
    // command: it answers false, makes no marker, and keeps the pending password.
    api.answer("token-verification", {{"code", 200}});
    api.answer("login", {{"code", 401}, {"message", "no"}});
    auto r = call("verify_otp", {{"username", "n@x"}, {"token", "1"}, {"otpContext", "sign_up"}});
    EXPECT_EQ(*r, "{\"isLoginSuccess\":false,\"loginData\":null}");
    EXPECT_EQ(text("pending_password"), "pw");
    EXPECT_FALSE(text("key-access-token"));
}

TEST_F(AccountCommands, ResendSendsThePendingPasswordOnlyForItsOwnSignUp) {
    put("pending_username", "n@x");
    put("pending_password", "pw");
    api.answer("resend-email-verification", {{"code", 200}, {"message", "sent"}});
    api.answer("reset-password-token-request", {{"code", 200}});
    // The three calls differ in context and name. The first matches the pending sign-up, the
    // second goes to the reset endpoint, and the third names another user.
    ASSERT_OK(call("resend_otp", {{"username", "n@x"}, {"otpContext", "sign_up"}}));
    ASSERT_OK(call("resend_otp", {{"username", "n@x"}, {"otpContext", "forgot_pass"}}));
    ASSERT_OK(call("resend_otp", {{"username", "other@x"}, {"otpContext", "sign_up"}}));
    auto sign_up = api.bodies("resend-email-verification");
    auto reset = api.bodies("reset-password-token-request");
    ASSERT_EQ(sign_up.size(), 2u);
    ASSERT_EQ(reset.size(), 1u);
    // Bodies are recorded in order of arrival, so index 0 is the pending user and index 1 the
    // other one. The password is sent in the first case alone; elsewhere the member is present but
    // empty.
    EXPECT_EQ(sign_up[0]["password"], "pw");
    EXPECT_EQ(sign_up[0]["verification_type"], "2");
    EXPECT_EQ(reset[0]["password"], "");
    EXPECT_EQ(sign_up[1]["password"], "");

    api.answer("resend-email-verification", {{"code", 429}});
    EXPECT_EQ(call("resend_otp", {{"username", "n@x"}, {"otpContext", "sign_up"}}).error().message,
              "Failed to resend code");
}

TEST_F(AccountCommands, PasswordReset) {
    // The code comes as the text `"200"` here and must count as success like the number.
    api.answer("reset-password-token-request", {{"code", "200"}, {"message", "mailed"}});
    EXPECT_EQ(*call("forgot_password", {{"username", " a@b"}}), "null");
    EXPECT_EQ(api.bodies("reset-password-token-request").back(),
              (nlohmann::json{{"application_id", "abcdefghijklmnopqrstuvwxyz"}, {"username", " a@b"},
                              {"verification_type", "2"}}));
    api.answer("reset-password-token-request", {{"code", 404}});
    EXPECT_EQ(call("forgot_password", {{"username", "a@b"}}).error().message, "Failed to send reset code");

    // A mismatch is found before anything is sent. Two empty passwords do match, so the refusal
    // further down comes from the service, with its empty message passed on.
    EXPECT_EQ(call("reset_password", {{"username", "a@b"}, {"password", "n"}, {"confirmPassword", "n "}}).error().message,
              "Passwords do not match");
    EXPECT_EQ(api.bodies("reset-password").size(), 0u);
    api.answer("reset-password", {{"code", 422}, {"message", ""}});
    EXPECT_EQ(call("reset_password", {{"username", "a@b"}, {"password", ""}, {"confirmPassword", ""}}).error().message, "");
    // This body has three members and no `application_id`, unlike the request for a reset code.
    EXPECT_EQ(api.bodies("reset-password").back(),
              (nlohmann::json{{"password", ""}, {"password_confirmation", ""}, {"username", "a@b"}}));
    api.answer("reset-password", {{"code", 500}});
    EXPECT_EQ(call("reset_password", {{"username", "a@b"}, {"password", "n"}, {"confirmPassword", "n"}}).error().message,
              "Password reset failed");
    api.answer("reset-password", {{"code", 200}, {"message", "done"}});
    EXPECT_EQ(*call("reset_password", {{"username", "a@b"}, {"password", "n"}, {"confirmPassword", "n"}}), "null");
    // Nothing is kept by either command.
    EXPECT_FALSE(store::store_exists(ctx->store));
}

TEST_F(AccountCommands, ApiTextsPassThroughUnchanged) {
    // Nothing is expected to listen on port 1, so connecting fails without any answer. The setting
    // is changed after the setup and still takes effect, as the command reads it when it runs.
    ctx->api.settings.default_base_url = "http://127.0.0.1:1/";
    auto r = call("forgot_password", {{"username", "a@b"}});
    ASSERT_FALSE(r);
    // The HTTP client's own text, unprefixed (WinHTTP words a refusal as a failed connect).
    const std::string& m = r.error().message;
    EXPECT_TRUE(m == "connection refused: 127.0.0.1:1" || m.rfind("could not connect to 127.0.0.1:1: ", 0) == 0) << m;
}

// Two local servers stand in for the public IP services, in the order in which they are to be
// asked.
class PublicIp : public CommandFixture {
protected:
    void SetUp() override {
        ctx->public_ip_urls = {first.url(""), second.url("")};
        // Seconds for each service to answer, on a slow wine too: a service
        // that answers ends the wait, only a silent one costs it.
        ctx->public_ip_timeout = std::chrono::seconds(3);
    }
    qirv::test::TestServer first, second;
};

TEST_F(PublicIp, AnswersTheFirstAcceptableTrimmedText) {
    // 45 bytes is the longest accepted answer; the table has this text and the same one with a
    // character more, which is passed over for the second service.
    const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";  // 45 bytes
    ASSERT_EQ(longest.size(), 45u);
    struct Case {
        Reply a;
        Reply b;
        std::string expected;
        std::size_t second_asked;
    };
    auto status = [](int code, std::string body) {
        auto r = Reply::text(std::move(body));
        r.status = code;
        return r;
    };
    // Holding back the response head makes the first service silent until the timeout, after which
    // the second one is asked. The row with status 503 shows that an acceptable text is taken
    // whatever the status.
    auto slow = Reply::text("1.1.1.1");
    slow.head_delay = qirv::test::LONGER_THAN_THE_GUARD;
    std::vector<Case> cases = {
        {Reply::text("203.0.113.7\n"), Reply::text("x"), "\"203.0.113.7\"", 0},
        {Reply::text(" \n\t"), Reply::text("198.51.100.2"), "\"198.51.100.2\"", 1},
        {Reply::text(longest), Reply::text("x"), "\"" + longest + "\"", 0},
        {Reply::text(longest + "0"), Reply::text("2001:db8::1"), "\"2001:db8::1\"", 1},
        {status(503, "192.0.2.9"), Reply::text("x"), "\"192.0.2.9\"", 0},
        {slow, Reply::text("192.0.2.10"), "\"192.0.2.10\"", 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The request counter runs on through all rows, so the difference shows whether the second
        // service was asked in this one. A result of 0 means that the services are tried in turn,
        // not at once.
        std::size_t before = second.request_count();
        first.on_request([&](const auto&) { return c.a; });
        second.on_request([&](const auto&) { return c.b; });
        auto r = call("get_public_ip");
        ASSERT_OK(r);
        EXPECT_EQ(*r, c.expected) << i;
        EXPECT_EQ(second.request_count() - before, c.second_asked) << i;
    }
}

// The two services fail in different ways, one with an empty text and one by closing the
// connection, and the caller gets a fixed message that names neither.
TEST_F(PublicIp, BothFailing) {
    first.on_request([](const auto&) { return Reply::text(""); });
    Reply gone;
    gone.close_without_answer = true;
    second.on_request([&](const auto&) { return gone; });
    EXPECT_EQ(call("get_public_ip").error().message, "Could not reach public IP service");
    EXPECT_EQ(first.requests().at(0).method, "GET");
    EXPECT_EQ(first.requests().at(0).body, "");
}

}  // namespace
}  // namespace qirv::app::test
