/*
 * Drives the bridge with JSON messages as the page would send them and records what reaches the
 * host. A message carries a token, a command and arguments; the bridge refuses it, handles it
 * itself, or passes it to the command handler, and answers through a reply callback. The fixture's
 * handler and host actions only record their calls, so tests can check that a refused message had
 * no effect.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qirv::shell {
namespace {

// The bridge is built from acl and its callbacks write to the other members, so it is declared
// last. The callbacks hold `this`, so a Fixture must stay where it was built.
struct Fixture {
    CommandAccessList acl = build_command_access_list();
    std::vector<std::string> commands;
    std::vector<std::string> opened;
    int closes = 0;
    Bridge bridge{acl, "secret", "main",
                  [this](std::string name, std::string args, BridgeReply reply) {
                      commands.push_back(name + " " + args);
                      // Replies at once with a fixed text; send() relies on the answer coming
                      // before handle() returns.
                      reply(std::string("42"));
                  },
                  HostActions{[this](const std::string& url) -> Result<void> {
                                  opened.push_back(url);
                                  return ok();
                              },
                              [this] { ++closes; }}};

    // The defaults describe our own page: the right token and a local origin. The callback refers
    // to the local `out`, so a reply after the return would write to a dead variable.
    Result<std::string> send(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                             std::string token = "secret", bool local = true) {
        std::optional<Result<std::string>> out;
        nlohmann::json msg{{"token", token}, {"cmd", cmd}, {"args", args}};
        bridge.handle(msg.dump(), local, [&](Result<std::string> r) { out = std::move(r); });
        EXPECT_TRUE(out.has_value()) << cmd;
        // Without a reply the expectation above has failed already; an error is returned so that
        // the empty optional is not read.
        return out ? std::move(*out) : Result<std::string>(err("no reply"));
    }
};

TEST(Bridge, ProgramCommandsNeedOurPage) {
    Fixture f;
    auto r = f.send("vpn_status", {{"x", 1}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "42");
    EXPECT_EQ(f.commands, std::vector<std::string>{R"(vpn_status {"x":1})"});
    // A wrong token (another frame) or a page the host knows is not ours.
    for (auto [token, local] : {std::pair{std::string("guess"), true}, std::pair{std::string("secret"), false}}) {
        auto refused = f.send("vpn_status", nlohmann::json::object(), token, local);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Command vpn_status not allowed by ACL");
    }
    EXPECT_EQ(f.commands.size(), 1u);
    // The access list grants this command to the main page, so the refusal comes from the wrong
    // token alone.
    auto framework = f.send("plugin:event|listen", {{"event", "close-requested"}}, "guess");
    ASSERT_FALSE(framework);
    EXPECT_EQ(framework.error().message, "Command plugin:event|listen not allowed by ACL");
}

TEST(Bridge, MalformedMessagesAreRefused) {
    Fixture f;
    // In turn: no text, an array instead of an object, no token, no command, and a token that is
    // not a string. The caller still gets an error reply for every one.
    for (const char* text : {"", "[]", "{\"cmd\":\"vpn_status\"}", "{\"token\":\"secret\"}", "{\"token\":1,\"cmd\":\"x\"}"}) {
        std::optional<Result<std::string>> out;
        f.bridge.handle(text, true, [&](Result<std::string> r) { out = std::move(r); });
        ASSERT_TRUE(out);
        EXPECT_FALSE(*out) << text;
    }
    EXPECT_TRUE(f.commands.empty());
}

TEST(Bridge, CloseRequestsAreHeldWhileThePageListens) {
    Fixture f;
    EXPECT_FALSE(f.bridge.hold_close_request());
    // The reply is the listener's id as decimal text; it goes back as a number in the unlisten
    // call at the end.
    auto id = f.send("plugin:event|listen", {{"event", "close-requested"}});
    ASSERT_TRUE(id);
    EXPECT_TRUE(f.bridge.hold_close_request());
    // The page's answer to a held request: prevented true leaves the window open, false runs the
    // host's close action once.
    ASSERT_TRUE(f.send("__close_decided", {{"prevented", true}}));
    EXPECT_EQ(f.closes, 0);
    ASSERT_TRUE(f.send("__close_decided", {{"prevented", false}}));
    EXPECT_EQ(f.closes, 1);
    // A wrong token must not close the window, so the count stays at 1.
    EXPECT_FALSE(f.send("__close_decided", {{"prevented", false}}, "guess"));
    EXPECT_EQ(f.closes, 1);
    ASSERT_TRUE(f.send("plugin:event|unlisten", {{"event", "close-requested"}, {"eventId", std::stoull(*id)}}));
    EXPECT_FALSE(f.bridge.hold_close_request());
}

TEST(Bridge, OpenerOpensOnlyAllowedAddresses) {
    Fixture f;
    ASSERT_TRUE(f.send("plugin:opener|open_url", {{"url", "https://pay.example.com/"}}));
    auto refused = f.send("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(refused);
    // The refusal comes before the host action: `opened` holds just the allowed address.
    EXPECT_EQ(refused.error().message, "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(f.opened, std::vector<std::string>{"https://pay.example.com/"});
}

// This command passes the access list, so the message differs from the "not allowed by ACL" one
// and tells a missing handler from a missing grant.
TEST(Bridge, AllowedButUnusedFrameworkCommandsSayNotImplemented) {
    Fixture f;
    auto r = f.send("plugin:window|is_maximized");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "plugin:window|is_maximized is not implemented by this program");
}

TEST(Bridge, ScriptKeepsTheTokenInsideAndChecksTheOrigin) {
    auto js = bridge_script("tok\"en", "send(m)", "qirv://localhost");
    // The quote in the token must come out escaped, or it would end the string literal and break
    // the script.
    EXPECT_NE(js.find(R"(const token = "tok\"en";)"), std::string::npos);
    EXPECT_NE(js.find(R"(window.location.origin !== "qirv://localhost")"), std::string::npos);
    // The token must not become a property of window, where other scripts in the page could read
    // it.
    EXPECT_EQ(js.find("window.token"), std::string::npos);
    EXPECT_EQ(emit_script("close-requested", "{}"),
              R"(window.__QIRV_BRIDGE__ && window.__QIRV_BRIDGE__.emit("close-requested", {});)");
}

}  // namespace
}  // namespace qirv::shell
