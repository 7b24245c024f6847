// The router: the 30 names, argument reading and its texts, where each
// command runs, and the in-place commands.

#include "case_names.h"
#include "support.h"

#include <ostream>

#include <thread>

namespace qirv::app::test {
namespace {

using Router = CommandFixture;

// A name is matched exactly: wrong case, a trailing space and the empty string each make invoke
// return false. In that case the reply callback is not called at all, so the caller has to act on
// the returned false; the not-found text comes from a separate function.
TEST_F(Router, UnknownNamesAreNotHandledAndNamesAreCaseSensitive) {
    CommandRouter router(ctx);
    bool replied = false;
    auto reply = [&](CommandReply) { replied = true; };
    EXPECT_FALSE(router.invoke("Vpn_status", {}, reply));
    EXPECT_FALSE(router.invoke("vpn_status ", {}, reply));
    EXPECT_FALSE(router.invoke("", {}, reply));
    EXPECT_FALSE(replied);
    EXPECT_EQ(CommandRouter::not_found_text("Vpn_status"), "Command Vpn_status not found");
    EXPECT_EQ(COMMAND_NAMES.size(), 30u);
}

// The same argument object goes to each command in the list, and only the arrival of some answer
// is checked. An error reply counts as an answer; what fails the test is the NO_REPLY text, which
// stands for a command that stayed silent.
TEST_F(Router, EveryNameIsHandledWithExactlyOneReply) {
    // Commands that would reach the network or the system are given
    // arguments that fail at once; the browser's sign-in, which nothing
    // here answers, no time.
    ctx->google.sign_in_limit = std::chrono::milliseconds(0);
    for (std::string_view name : COMMAND_NAMES) {
        if (name == "get_public_ip" || name == "resolve_base_url" || name == "quit_app") continue;
        // Required keys such as vpnServerId, username and password are left out and the given ones
        // mostly have the wrong type, so vpn_connect, for example, stops at its first key.
        auto r = call(name, {{"vpnType", "x"}, {"enabled", "x"}, {"secs", "x"}, {"policy", 5}, {"path", 1}});
        // Any answer will do: the call must not hang.
        EXPECT_TRUE(r || r.error().message != NO_REPLY) << name;
    }
    SUCCEED();
}

// One row of the table below: a command, the arguments it gets and the full error text, which is
// compared exactly, so a change of wording in the router shows up here.
struct ArgCase {
    const char* name;
    const char* command;
    nlohmann::json args;
    const char* error;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class ArgumentErrors : public CommandFixture, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentErrors, AreAnsweredBeforeTheCommandRuns) {
    const ArgCase& c = GetParam();
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // The body did not run: no backend call, no store file.
    EXPECT_TRUE(backend->call_log().empty());
    // This holds because the test does not call open_store(), so a store file could only come from
    // the command itself.
    EXPECT_FALSE(store::store_exists(ctx->store));
}

// The rows separate three kinds of failure. A key that is absent is "missing", a value of the
// wrong JSON kind is an "invalid type" (null counts here, as "unit value"), and an integer outside
// the target's range is an "invalid value". For the last, 18446744073709551615 is 2^64-1 and
// exceeds i64, and 4294967296 is 2^32 and exceeds i32. Keys are read in a fixed order: with only
// vpnServerId given, both ipId and vpnType are absent, and the error names ipId.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    ::testing::Values(
        ArgCase{"ConnectFirstMissingKeyInReadingOrder", "vpn_connect", {{"vpnServerId", 1}},
                "invalid args `ipId` for command `vpn_connect`: command vpn_connect missing required key ipId"},
        ArgCase{"ConnectWithoutType", "vpn_connect", {{"vpnServerId", 1}, {"ipId", 2}},
                "invalid args `vpnType` for command `vpn_connect`: command vpn_connect missing required key vpnType"},
        ArgCase{"ConnectTypeAsText", "vpn_connect", {{"vpnServerId", 1}, {"ipId", 2}, {"vpnType", "5"}},
                "invalid args `vpnType` for command `vpn_connect`: invalid type: string \"5\", expected i64"},
        ArgCase{"ConnectFraction", "vpn_connect", {{"vpnServerId", 1.5}, {"ipId", 2}, {"vpnType", 5}},
                "invalid args `vpnServerId` for command `vpn_connect`: invalid type: floating point `1.5`, "
                "expected i64"},
        ArgCase{"ConnectTooLarge", "vpn_connect",
                {{"vpnServerId", 18446744073709551615ull}, {"ipId", 2}, {"vpnType", 5}},
                "invalid args `vpnServerId` for command `vpn_connect`: invalid value: integer "
                "`18446744073709551615`, expected i64"},
        ArgCase{"TimeoutNegative", "vpn_set_connect_timeout", {{"secs", -1}},
                "invalid args `secs` for command `vpn_set_connect_timeout`: invalid value: integer `-1`, expected u64"},
        ArgCase{"KillSwitchNull", "vpn_set_kill_switch", {{"enabled", nullptr}},
                "invalid args `enabled` for command `vpn_set_kill_switch`: invalid type: unit value, expected a boolean"},
        ArgCase{"LoginPasswordMissing", "login", {{"username", "a@b.c"}},
                "invalid args `password` for command `login`: command login missing required key password"},
        ArgCase{"SignUpConfirmNumber", "sign_up", {{"username", "u"}, {"password", "p"}, {"confirmPassword", 1}},
                "invalid args `confirmPassword` for command `sign_up`: invalid type: integer `1`, expected a string"},
        ArgCase{"PolicyBadAction", "vpn_set_split_policy", {{"policy", {{"defaultAction", "around"}}}},
                "invalid args `policy` for command `vpn_set_split_policy`: unknown variant `around`, expected "
                "`tunnel` or `bypass`"},
        ArgCase{"IconSizeOutOfRange", "app_icon", {{"path", "x"}, {"size", 4294967296ll}},
                "invalid args `size` for command `app_icon`: invalid value: integer `4294967296`, expected i32"},
        ArgCase{"AutostartSetMissing", "autostart_set", nlohmann::json::object(),
                "invalid args `enabled` for command `autostart_set`: command autostart_set missing required key "
                "enabled"}),
    test_names::by_name);

// A bytes payload has no keys to look up, so reading stops at username, the first key of
// reset_password, with a text that differs from the one for a missing key.
TEST_F(Router, BytesPayloadFailsOnTheFirstKey) {
    CommandArgs raw;
    raw.bytes_payload = true;
    auto r = call_args("reset_password", raw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "invalid args `username` for command `reset_password`: command reset_password expected a value for key "
              "username but the IPC call used a bytes payload");
}

// Replies are JSON text, hence the quotes inside the expected strings. The unknown key "anything"
// does not make the command fail.
TEST_F(Router, PlatformNamesFollowTheBuild) {
    auto os = call("current_os", {{"anything", 1}});
    auto arch = call("current_arch");
    ASSERT_OK(os);
    ASSERT_OK(arch);
#if defined(_WIN32)
    EXPECT_EQ(*os, "\"windows\"");
    EXPECT_EQ(*arch, "\"x86_64\"");
#else
    EXPECT_EQ(*os, "\"linux\"");
    EXPECT_NE(*arch, "\"\"");
#endif
}

TEST_F(Router, InPlaceCommandsGoToTheMainThreadAndTasksDoNot) {
    // Stands in for the main thread's queue: jobs are only collected, so the test decides when
    // they run and can look at the state before that.
    std::vector<std::function<void()>> main_queue;
    CommandRouter router(ctx, [&](std::function<void()> job) { main_queue.push_back(std::move(job)); });
    std::vector<std::string> replies;
    for (auto name : {"quit_app", "current_os", "current_arch", "autostart_set", "autostart_is_enabled"})
        ASSERT_TRUE(router.invoke(name, {{{"enabled", true}}}, [&](CommandReply r) { replies.push_back(r ? *r : r.error().message); }));
    EXPECT_EQ(main_queue.size(), 5u);
    EXPECT_TRUE(replies.empty());
    for (auto& job : main_queue) job();
    // The platform names differ by build, so entries 1 and 2 are compared with themselves; the
    // other three are fixed. The final "true" depends on autostart_set having run before
    // autostart_is_enabled, which the queue's order gives.
    EXPECT_EQ(replies, (std::vector<std::string>{"null", replies[1], replies[2], "true", "true"}));
    EXPECT_EQ(exit_codes, std::vector<int>{0});

    // The future makes the test wait for the reply from the other thread; the promise must outlive
    // that callback, and get() below ensures it does.
    std::promise<std::thread::id> where;
    ASSERT_TRUE(router.invoke("vpn_status", {}, [&](CommandReply) { where.set_value(std::this_thread::get_id()); }));
    EXPECT_EQ(main_queue.size(), 5u);
    EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST_F(Router, AutostartAnswersTheStateReadBack) {
    auto on = call("autostart_set", {{"enabled", true}});
    ASSERT_OK(on);
    EXPECT_EQ(*on, "true");
    EXPECT_EQ(*call("autostart_is_enabled"), "true");
    auto off = call("autostart_set", {{"enabled", false}});
    EXPECT_EQ(*off, "false");

    // A registration that does not take answers what is there.
    autostart->ignore_changes = true;
    // Autostart is off from the step before, so the answer is "false" although true was asked for:
    // the reply is the state read back, not the argument.
    EXPECT_EQ(*call("autostart_set", {{"enabled", true}}), "false");

    autostart->change_error = "registry refused";
    auto refused = call("autostart_set", {{"enabled", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "registry refused");
    autostart->query_error = "cannot read";
    EXPECT_EQ(call("autostart_is_enabled").error().message, "cannot read");

    // Without an autostart object both commands answer with an error.
    ctx->autostart = nullptr;
    EXPECT_EQ(call("autostart_is_enabled").error().message, "autostart plugin failed to initialise");
    EXPECT_EQ(call("autostart_set", {{"enabled", true}}).error().message, "autostart plugin failed to initialise");
}

TEST_F(Router, GoogleSignInGivesUpWhenTheBrowserNeverComesBack) {
    open_store();
    put("key-access-token", "earlier");
    std::vector<std::string> opened;
    std::mutex mu;
    // Reports success without visiting the URL, so no redirect ever arrives and the sign-in waits
    // until its limit.
    ctx->open_browser = [&](const std::string& url) -> Result<void> {
        std::lock_guard lock(mu);
        opened.push_back(url);
        return ok();
    };
    // The limit is what ends the sign-in: long enough for the browser to be
    // opened within it on a slow wine too.
    ctx->google.sign_in_limit = std::chrono::seconds(3);
    auto r = call("google_login");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Sign-in timed out \u2014 close the browser tab and try again.");
    // Has to be an ASSERT, since the next line reads opened[0].
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(ctx->google.auth_url + "?client_id=")) << opened[0];
    // Nothing of a sign-in was kept.
    EXPECT_EQ(stored()["key-access-token"], "earlier");
    EXPECT_FALSE(stored().contains("logged_user_name"));
}

// Only an absent or null size becomes 64; a negative one such as -5 fits i32 and reaches the
// extractor unchanged.
TEST_F(Router, AppIconSizeDefaultsTo64AndNullCountsAsAbsent) {
    std::vector<std::int32_t> sizes;
    std::mutex mu;
    ctx->icon_png = [&](std::string, std::int32_t size) {
        std::lock_guard lock(mu);
        sizes.push_back(size);
        return app_icons::IconPng{{0x89, 'P', 'N', 'G'}, std::nullopt};
    };
    auto r = call("app_icon", {{"path", "C:\\x.exe"}});
    ASSERT_OK(r);
    // The four bytes 89 50 4E 47 in Base64: the first three give "iVBO", the last one gives
    // "Rw==".
    EXPECT_EQ(*r, "\"data:image/png;base64,iVBORw==\"");
    ASSERT_OK(call("app_icon", {{"path", "C:\\x.exe"}, {"size", nullptr}}));
    ASSERT_OK(call("app_icon", {{"path", "C:\\x.exe"}, {"size", -5}}));
    EXPECT_EQ(sizes, (std::vector<std::int32_t>{64, 64, -5}));

    ctx->icon_png = [](std::string, std::int32_t) {
        return app_icons::IconPng{{}, app_icons::IconError{"Access is denied.", app_icons::IconError::Kind::WinError}};
    };
    EXPECT_EQ(call("app_icon", {{"path", "x"}}).error().message,
              "icon extract failed: (Access is denied., (Error type: WinError)");
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit the callback. The exception must come back as an error reply carrying its
    // text, not escape from the task.
    ctx->icon_png = [](std::string, std::int32_t) -> app_icons::IconPng { throw std::runtime_error("boom"); };
    EXPECT_EQ(call("app_icon", {{"path", "x"}}).error().message, "icon task panicked: blocking task panicked: boom");
}

}  // namespace
}  // namespace qirv::app::test
