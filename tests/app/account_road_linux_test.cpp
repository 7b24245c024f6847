// The interface's road through the commands against the stand-in service on
// loopback HTTPS: first run, secure store, API base, sign-up with the mailed
// code, account, preferences, connect, status, disconnect and sign-out. The
// backend is the scripted one, which records the configuration it was given.

#include "stand_in_service.h"
#include "support.h"

#include "text/ip.h"

#include <sstream>
#include <thread>

namespace qirv::app::test {
namespace {

// Runs the account and tunnel commands in the order a user would meet them and compares their JSON
// answers with what the service and the backend recorded. The fixture owns the service, points the
// command context at it and installs a small profile reader. Each test then calls commands by name
// through that one context, so every step relies on the state left by the steps before it: the
// mailed code completes the sign-up, the account gives the server ids, and the connect needs the
// login.
const std::string USER = "new.user@example.com";
const std::string PASSWORD = "correct horse";
const std::string PROFILE =
    "[Interface]\nPrivateKey = cHGgvxU2XY4sWSmqw6WhhWwfZKYsa5WmV9rwBG61FU==\nAddress = 10.99.0.2/32\n"
    "DNS = 10.99.0.1\n\n[Peer]\nPublicKey = cHVibGljLWtleS1vZi10aGUtdGVzdC1zZXJ2ZXIhIQ==\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:51820\n";

// Reads the two lines this test checks; the real profile reader is wired by
// the program.
Result<vpn::VpnConfig> read_profile(std::string_view text) {
    vpn::WgConfig wg;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        // Everything after the 13 characters of the prefix is kept, so the == that ends the base64
        // key survives. Splitting the line at = would lose it.
        if (line.rfind("PrivateKey = ", 0) == 0) wg.private_key = line.substr(13);
        if (line.rfind("Endpoint = ", 0) == 0) {
            auto ep = text::parse_socket_address(line.substr(11));
            if (!ep) return ep.error();
            wg.peer.endpoint = *ep;
        }
    }
    // A key is required, while a profile without an Endpoint line passes with the endpoint at its
    // default.
    if (wg.private_key.empty()) return err("no private key");
    return vpn::VpnConfig{wg};
}

// The service is a member of the derived class, so it is built after the base fixture whose folder
// it uses and destroyed before it.
class AccountRoad : public CommandFixture {
protected:
    AccountRoad() : service(dir.path() / "mailed-codes.txt") {
        // Added in the reverse of priority order, so a list that merely kept insertion order would
        // fail the check for server 3 in first place.
        service.add_server({.vpn_server_id = 4, .ip_id = 40, .ip = "127.0.0.1:51820", .type = 5, .profile = PROFILE,
                            .priority = 2});
        service.add_server({.vpn_server_id = 3, .ip_id = 30, .ip = "127.0.0.1:51821", .type = 5, .profile = PROFILE,
                            .priority = 1});
        // With the mirrors cleared, the loopback service is the one base address left in these
        // settings.
        ctx->api.settings.default_base_url = service.base();
        ctx->api.settings.mirror_base_urls.clear();
        ctx->api.make_client = StandInService::client_maker();
        ctx->parse_vpn_config = read_profile;
    }

    // Returns the answer as JSON text, so a string keeps its quotes and an empty answer reads
    // null. A failure is recorded without ending the test and gives "", on which json::parse
    // throws.
    std::string ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message);
        return r ? *r : "";
    }

    StandInService service;
};

TEST_F(AccountRoad, SignUpConnectDisconnectSignOut) {
    EXPECT_EQ(ok("is_first_run"), "true");
    EXPECT_EQ(ok("secure_store_status"), "\"ok\"");
    EXPECT_EQ(ok("resolve_base_url"), "null");
    EXPECT_EQ(store::store_get_string(ctx->store, "temp-base-url"), service.base());
    EXPECT_EQ(ok("is_first_run"), "false");
    EXPECT_EQ(ok("check_auth"), "false");

    EXPECT_EQ(ok("sign_up", {{"username", USER}, {"password", PASSWORD}, {"confirmPassword", PASSWORD}}),
              "\"" + USER + "\"");
    auto code = service.last_code(USER);
    ASSERT_TRUE(code);
    // A wrong code is refused without spoiling the sign-up: the code mailed again afterwards is
    // still accepted.
    EXPECT_EQ(call("verify_otp", {{"username", USER}, {"token", "0000"}, {"otpContext", "sign_up"}}).error().message,
              "Invalid verification code");
    EXPECT_EQ(ok("resend_otp", {{"username", USER}, {"otpContext", "sign_up"}}), "null");
    auto resent = service.last_code(USER);
    auto verified = nlohmann::json::parse(ok("verify_otp", {{"username", USER}, {"token", *resent}, {"otpContext", "sign_up"}}));
    EXPECT_EQ(verified["isLoginSuccess"], true);
    EXPECT_EQ(ok("check_auth"), "true");

    auto account = nlohmann::json::parse(ok("get_login_data"));
    EXPECT_EQ(account["userInfo"]["userName"], USER);
    EXPECT_EQ(account["userInfo"]["expiryDateText"], "31 Dec 2099");
    // Stops the test here on a wrong count, because the lines below index entries 0 and 1.
    ASSERT_EQ(account["servers"].size(), 2u);
    EXPECT_EQ(account["servers"][0]["vpnServerId"], 3);  // by priority

    EXPECT_EQ(ok("vpn_set_kill_switch", {{"enabled", true}}), "null");
    // The outermost braces after "nets" make a list holding one object; with one pair fewer, nets
    // would itself be the object.
    nlohmann::json policy = {{"defaultAction", "tunnel"}, {"nets", {{{"value", "192.168.0.0/16"}, {"action", "bypass"}}}}};
    EXPECT_EQ(ok("vpn_set_split_policy", {{"policy", policy}}), "null");

    // Entry 1 is the server with priority 2, so this connects with id 4 and ip id 40.
    std::int64_t server = account["servers"][1]["vpnServerId"], ip = account["servers"][1]["ipId"];
    EXPECT_EQ(ok("vpn_connect", {{"vpnServerId", server}, {"ipId", ip}, {"vpnType", 5}}), "null");
    ASSERT_EQ(backend->configs.size(), 1u);
    const auto& wg = std::get<vpn::WgConfig>(backend->configs[0]);
    EXPECT_EQ(wg.private_key, "cHGgvxU2XY4sWSmqw6WhhWwfZKYsa5WmV9rwBG61FU==");
    EXPECT_EQ(wg.peer.endpoint.to_string(), "127.0.0.1:51820");
    EXPECT_EQ(backend->kill_switch, (std::vector<bool>{true, true}));  // the setter, then the connect
    EXPECT_EQ(backend->policies.back().nets.at(0).action, vpn::SplitAction::Bypass);

    auto status = nlohmann::json::parse(ok("vpn_status"));
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["killSwitch"], true);

    EXPECT_EQ(ok("vpn_disconnect"), "null");
    // The notice reaches the service over the network, so the test waits for it rather than
    // reading the list at once.
    ASSERT_TRUE(service.server().wait_until([&] { return service.notices().size() == 1; }));
    EXPECT_EQ(service.notices()[0].vpn_server_id, server);
    EXPECT_EQ(service.notices()[0].path, "wireguard-user-con-download");
    EXPECT_EQ(nlohmann::json::parse(ok("vpn_status"))["state"], "disconnected");

    EXPECT_EQ(ok("logout"), "null");
    EXPECT_EQ(ok("is_first_run"), "true");
    EXPECT_EQ(ok("check_auth"), "false");
    // The same arguments connected earlier, so the refusal comes from the logout alone.
    EXPECT_EQ(call("vpn_connect", {{"vpnServerId", server}, {"ipId", ip}, {"vpnType", 5}}).error().message,
              "Not logged in");
}

// Starts from an account the service already holds, so no sign-up runs first.
TEST_F(AccountRoad, PasswordResetThenSignIn) {
    service.add_account(USER, "old password");
    ASSERT_EQ(ok("secure_store_status"), "\"ok\"");
    EXPECT_EQ(ok("forgot_password", {{"username", USER}}), "null");
    auto code = service.last_code(USER);
    ASSERT_TRUE(code);
    // A code for a forgotten password is accepted but signs nobody in, hence false and null where
    // the sign-up code gave a login.
    EXPECT_EQ(ok("verify_otp", {{"username", USER}, {"token", *code}, {"otpContext", "forgot_pass"}}),
              "{\"isLoginSuccess\":false,\"loginData\":null}");
    EXPECT_EQ(ok("reset_password", {{"username", USER}, {"password", PASSWORD}, {"confirmPassword", PASSWORD}}), "null");
    // Refusing the old password shows that the reset replaced it rather than adding a second valid
    // one.
    EXPECT_EQ(call("login", {{"username", USER}, {"password", "old password"}}).error().message, "Invalid credentials");
    auto account = nlohmann::json::parse(ok("login", {{"username", USER}, {"password", PASSWORD}}));
    EXPECT_EQ(account["userInfo"]["userName"], USER);
    // A sync straight after the login must give the same account, field for field.
    auto synced = nlohmann::json::parse(ok("sync_account"));
    EXPECT_EQ(synced, account);
}

}  // namespace
}  // namespace qirv::app::test
