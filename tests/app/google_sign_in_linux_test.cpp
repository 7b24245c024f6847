// google_login end to end: the command opens a scripted browser (curl), which
// follows the authorisation URL of the stand-in Google to the loopback
// redirect; the flow exchanges the code there and signs in at the stand-in
// service (or a fake API for the replies it cannot give).

#include "fake_api.h"
#include "stand_in_service.h"
#include "support.h"

#include "api/account_requests.h"
#include "google_oauth/oauth.h"
#include "google_oauth/stand_in_google.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qirv::app::test {
namespace {

using google_oauth::test::StandInGoogle;

const std::string EMAIL = "g.user@example.com";

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class GoogleSignIn : public CommandFixture {
protected:
    GoogleSignIn() : service(dir.path() / "codes.txt") {
        google.set_account(EMAIL);
        google.set_now(std::chrono::system_clock::time_point(std::chrono::seconds(1780000000)));
        ctx->google = google.settings();
        ctx->api.settings.default_base_url = service.base();
        ctx->api.settings.mirror_base_urls.clear();
        // Trusts the test authority; also speaks plain HTTP to the fake API.
        ctx->api.make_client = StandInService::client_maker();
        ctx->open_browser = [this](const std::string& url) -> Result<void> {
            std::lock_guard lock(mu);
            auto page = dir.path() / ("page-" + std::to_string(browsers.size()) + ".html");
            pages.push_back(page);
            browsers.emplace_back([url, page] { follow_in_browser(url, page); });
            return ok();
        };
        open_store();
    }
    ~GoogleSignIn() override {
        for (auto& t : browsers) t.join();
    }

    // curl as the browser: follows the redirect to the loopback listener and
    // keeps the page it is shown.
    static void follow_in_browser(const std::string& url, const std::filesystem::path& page) {
        std::vector<std::string> args = {"curl", "--silent", "--location", "--noproxy", "*", "--max-time",
                                         std::to_string(std::chrono::seconds(qirv::testing::HANG_GUARD).count()),
                                         "--cacert", qirv::test::test_ca_file(), "--output", page.string(), url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return;
        int status = 0;
        waitpid(pid, &status, 0);
    }

    std::string last_page() {
        std::lock_guard lock(mu);
        return pages.empty() ? "" : read_text(pages.back());
    }

    std::vector<nlohmann::json> login_bodies() {
        std::vector<nlohmann::json> out;
        for (const auto& r : service.server().requests())
            if (r.path == "/v1/app/login") out.push_back(nlohmann::json::parse(r.body));
        return out;
    }

    StandInService service;
    StandInGoogle google;
    std::mutex mu;
    std::vector<std::thread> browsers;
    std::vector<std::filesystem::path> pages;
};

TEST_F(GoogleSignIn, NewAccountThroughTheBrowser) {
    EXPECT_EQ(*call("check_auth"), "false");
    auto r = call("google_login");
    ASSERT_OK(r);
    auto account = nlohmann::json::parse(*r);
    EXPECT_EQ(account["userInfo"]["userName"], EMAIL);
    EXPECT_EQ(account["userInfo"]["expiryDateText"], "31 Dec 2099");
    EXPECT_EQ(last_page(), google_oauth::page_html(google_oauth::Page::success));

    // The browser went through the authorisation endpoint, the code was
    // exchanged once with the verifier of its challenge.
    ASSERT_EQ(google.token_requests().size(), 1u);

    // The service was asked as the password sign-in would be, but for the
    // four members of a Google sign-in.
    auto bodies = login_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const nlohmann::json& sent = bodies[0];
    const std::string token = sent["password"];
    EXPECT_EQ(token.size(), 16u);
    auto expected = api::sign_in_body(ctx->api.settings, EMAIL, token, store::get_or_create_device_id(ctx->store));
    expected["is_google_request"] = "YES";
    expected["allow_direct_signup"] = "YES";
    EXPECT_EQ(sent, expected);

    // Stored as the password sign-in stores it: the service's name and
    // password (here the token it made the account with), a new marker, the account.
    auto s = stored();
    EXPECT_EQ(s["logged_user_name"], EMAIL);
    EXPECT_EQ(s["logged_user_password"], token);
    EXPECT_EQ(s["key-access-token"].get<std::string>().size(), 36u);
    EXPECT_EQ(nlohmann::json::parse(s["login_response"].get<std::string>())["user_info"]["user_name"], EMAIL);
    EXPECT_EQ(*call("check_auth"), "true");
    EXPECT_EQ(nlohmann::json::parse(*call("get_login_data"))["userInfo"]["userName"], EMAIL);

    // The kept credentials sign in again by password.
    ASSERT_OK(call("sync_account"));
    EXPECT_EQ(login_bodies().back()["is_google_request"], "NO");
}

TEST_F(GoogleSignIn, KnownAccountKeepsTheServicePasswordAndANewMarker) {
    service.add_account(EMAIL, "the account's own password");
    put("key-access-token", "from before");
    ASSERT_OK(call("google_login"));
    auto first = stored();
    EXPECT_EQ(first["logged_user_password"], "the account's own password");
    EXPECT_NE(first["key-access-token"], "from before");
    ASSERT_OK(call("google_login"));
    EXPECT_NE(stored()["key-access-token"], first["key-access-token"]);
    EXPECT_EQ(login_bodies().size(), 2u);
    EXPECT_NE(login_bodies()[0]["password"], login_bodies()[1]["password"]);
}

TEST_F(GoogleSignIn, FailuresOfTheBrowserFlowKeepTheEarlierSignIn) {
    put("key-access-token", "earlier");
    put("logged_user_name", "earlier@example.com");

    google.set_account(EMAIL, {{"email_verified", false}});
    auto unverified = call("google_login");
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().message,
              "This Google account's e-mail address is not verified; verify it with Google and try again.");

    google.set_account(EMAIL);
    ctx->google.client_secret = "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";
    auto refused = call("google_login");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Google token error: invalid_client \u2014 Unauthorized");

    EXPECT_TRUE(login_bodies().empty());
    EXPECT_EQ(stored()["key-access-token"], "earlier");
    EXPECT_EQ(stored()["logged_user_name"], "earlier@example.com");
}

TEST_F(GoogleSignIn, ServiceRepliesDecide) {
    FakeApi api;
    ctx->api.settings.default_base_url = api.base();
    struct Case {
        const char* name;
        nlohmann::json reply;
        std::optional<std::string> error;
        std::optional<std::string> name_kept;  // "": the e-mail address
        std::optional<std::string> password_kept;  // "": the token sent
    } cases[] = {
        {"service's credentials",
         {{"code", 200}, {"data", {{"user_info", {{"user_name", "srv"}, {"user_password", "pw"}}}}}}, std::nullopt,
         "srv", "pw"},
        {"no password in the reply", {{"code", 200}, {"data", {{"user_info", {{"user_name", "srv"}}}}}}, std::nullopt,
         "srv", ""},
        {"no user record", {{"code", 200}, {"data", {{"servers", nlohmann::json::array()}}}}, std::nullopt, "", ""},
        {"refused with a message", {{"code", 403}, {"message", "Account blocked"}}, "Account blocked", std::nullopt,
         std::nullopt},
        {"refused without one", {{"code", 403}}, "Google sign-in failed", std::nullopt, std::nullopt},
        {"success without data", {{"code", 200}, {"message", "ok"}}, "Empty response from server", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store::update_store(ctx->store, [](nlohmann::json& o) {
            o.erase("logged_user_name");
            o.erase("logged_user_password");
            o.erase("key-access-token");
        }));
        api.answer("login", c.reply);
        auto r = call("google_login");
        auto sent = api.bodies("login").back();
        auto s = stored();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, *c.error);
            EXPECT_FALSE(s.contains("key-access-token"));
            EXPECT_FALSE(s.contains("logged_user_name"));
            continue;
        }
        ASSERT_OK(r);
        EXPECT_EQ(s["logged_user_name"], c.name_kept->empty() ? EMAIL : *c.name_kept);
        EXPECT_EQ(s["logged_user_password"], c.password_kept->empty() ? sent["password"].get<std::string>() : *c.password_kept);
        EXPECT_TRUE(s.contains("key-access-token"));
    }

    // The reply is read under its own label.
    api.on("login", [](const auto&, const auto&) { return qirv::test::Reply::text("<html>", "text/html"); });
    auto unreadable = call("google_login");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message.starts_with("Response parse error (google-login, HTTP 200 OK): "))
        << unreadable.error().message;
}

}  // namespace
}  // namespace qirv::app::test
