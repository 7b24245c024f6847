// The VPN commands against a scripted backend, a store in a temporary folder
// and a fake API on loopback.

#include "case_names.h"
#include "fake_api.h"
#include "support.h"
#include "test_contexts.h"

#include <ostream>

#include "app/vpn_commands.h"
#include "store/store_testing.h"

namespace qirv::app::test {
namespace {

// The same pair is stored by sign_in() and used by serve_profile() to encrypt, so a served profile
// can be decrypted only if the command takes its key from the stored login.
const std::string USER = "user@example.com";
const std::string PASS = "s3cret";

nlohmann::json account_with_servers(nlohmann::json servers) {
    return {{"user_info", {{"user_name", USER}}}, {"servers", std::move(servers)}};
}

// Adds a signed-in account and a loopback API to the command fixture. A typical test calls
// sign_in(), then serve_profile() for the path it expects, then connect(), and finally looks at
// the backend's records, the API's requests and the store.
class VpnCommands : public CommandFixture {
protected:
    void SetUp() override {
        open_store();
        // Has to happen here and not in the base constructor, because api belongs to this class
        // and is built only after the base.
        ctx->api.settings.default_base_url = api.base();
    }
    // The account is saved as JSON text inside the store, not as a nested object, hence the
    // dump(). Calling it again replaces the account, which some tests use to change the server
    // list midway.
    void sign_in(nlohmann::json servers = nlohmann::json::array()) {
        put("logged_user_name", USER);
        put("logged_user_password", PASS);
        put("login_response", account_with_servers(std::move(servers)).dump());
    }
    void serve_profile(const std::string& path, const std::string& text) {
        api.answer(path, {{"code", 200}, {"data", encrypt_profile(USER, PASS, text)}, {"message", "ok"}});
    }
    // The tests below show how the type picks the way: 5 downloads through WireGuard's path, 4
    // through Shadowsocks', 1 and 6 through OpenVPN's, while 2 builds an OpenConnect configuration
    // with no download.
    CommandReply connect(std::int64_t server, std::int64_t ip, std::int64_t type) {
        return call("vpn_connect", {{"vpnServerId", server}, {"ipId", ip}, {"vpnType", type}});
    }

    FakeApi api;
};

TEST_F(VpnCommands, NotSignedInTouchesNothing) {
    auto r = connect(1, 2, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Not logged in");
    // A user name without a password still counts as not signed in.
    put("logged_user_name", USER);
    EXPECT_EQ(connect(1, 2, 5).error().message, "Not logged in");
    EXPECT_TRUE(backend->call_log().empty());
    EXPECT_EQ(api.requests().size(), 0u);
}

TEST_F(VpnCommands, WireGuardProfileIsDownloadedDecryptedAndConnectedWithThePreferences) {
    sign_in();
    serve_profile("wireguard-user-con-download", "[Interface]KEY");
    put("kill_switch_enabled", true);
    // The policy has no "apps" key, so this also covers a stored policy with a part left out.
    put("split_policy", {{"defaultAction", "bypass"}, {"nets", {{{"value", "10.0.0.0/8"}, {"action", "tunnel"}}}}});
    put("connect_timeout_secs", 5);

    auto r = connect(7, 70, 5);
    ASSERT_OK(r);
    EXPECT_EQ(*r, "null");
    // Comparing the whole log fixes the order as well: the preferences reach the backend before
    // the connect that is meant to use them.
    EXPECT_EQ(backend->call_log(),
              (std::vector<std::string>{"set_kill_switch", "set_split_policy", "set_connect_timeout", "connect"}));
    EXPECT_EQ(backend->kill_switch, std::vector<bool>{true});
    ASSERT_EQ(backend->policies.size(), 1u);
    EXPECT_EQ(backend->policies[0].default_action, vpn::SplitAction::Bypass);
    EXPECT_EQ(backend->policies[0].nets.size(), 1u);
    // The stored 5 seconds lie below the lower limit of 10 and are raised to it.
    EXPECT_EQ(backend->timeouts, std::vector<std::int64_t>{10});
    ASSERT_EQ(backend->configs.size(), 1u);
    EXPECT_EQ(std::get<vpn::WgConfig>(backend->configs[0]).private_key, "KEY");

    auto bodies = api.bodies("wireguard-user-con-download");
    ASSERT_EQ(bodies.size(), 1u);
    // connection_type 1 marks a connect; the notice sent on disconnect uses the same path with 0.
    EXPECT_EQ(bodies[0], (nlohmann::json{{"connection_type", 1}, {"ipId", 70}, {"password", PASS},
                                         {"username", USER}, {"vpnServerId", 7}}));
    auto s = stored();
    EXPECT_EQ(s["last_connected_vpn_server_id"], 7);
    EXPECT_EQ(s["last_connected_ip_id"], 70);
    EXPECT_EQ(s["last_connected_vpn_type"], 5);
}

// One pair of stored preferences and what the backend must receive for it. A null leaves the key
// out of the store altogether instead of storing a JSON null.
struct StoredPreference {
    const char* name;
    nlohmann::json kill_switch;  // null: absent
    nlohmann::json timeout;      // null: absent
    bool expected_kill_switch;
    std::int64_t expected_timeout;
};
// GoogleTest finds this overload by argument lookup and prints the case's name in its messages
// instead of the struct's contents.
void PrintTo(const StoredPreference& c, std::ostream* os) { *os << c.name; }

class ConnectPreferences : public VpnCommands, public ::testing::WithParamInterface<StoredPreference> {};

// Both setters are called on every connect, even when nothing is stored, so each vector must hold
// exactly one entry.
TEST_P(ConnectPreferences, ArePushedByTheirReadingRules) {
    const auto& p = GetParam();
    sign_in();
    serve_profile("wireguard-user-con-download", "[Interface]K");
    if (!p.kill_switch.is_null()) put("kill_switch_enabled", p.kill_switch);
    if (!p.timeout.is_null()) put("connect_timeout_secs", p.timeout);
    ASSERT_OK(connect(1, 1, 5));
    EXPECT_EQ(backend->kill_switch, std::vector<bool>{p.expected_kill_switch});
    EXPECT_EQ(backend->timeouts, std::vector<std::int64_t>{p.expected_timeout});
}

// Non-negative whole timeouts are brought into 10 to 300, so 5 gives 10 and 1000 gives 300.
// Negative numbers, fractions and strings do not count as a timeout and give the default of 60; -3
// is thus not raised to 10. For the kill switch only the JSON value true means on: the string
// "true" and the number 1 both read as off.
INSTANTIATE_TEST_SUITE_P(Table, ConnectPreferences,
                         ::testing::Values(StoredPreference{"Nothing", nullptr, nullptr, false, 60},
                                           StoredPreference{"TooShort", true, 5, true, 10},
                                           StoredPreference{"TooLong", false, 1000, false, 300},
                                           StoredPreference{"Fraction", "true", 45.5, false, 60},
                                           StoredPreference{"Text", 1, "45", false, 60},
                                           StoredPreference{"Negative", true, -3, true, 60},
                                           StoredPreference{"InRange", true, 45, true, 45}),
                         test_names::by_name);

TEST_F(VpnCommands, UnknownTypesDownloadThroughWireGuardAndShadowsocksHasItsOwnPath) {
    sign_in();
    serve_profile("wireguard-user-con-download", "[Interface]W");
    serve_profile("shadowsocks-user-con-download", "[Interface]S");
    // None of these numbers is refused; each one falls back to WireGuard's path, which is why
    // three bodies are expected there.
    for (std::int64_t type : {3, 0, -1}) {
        ASSERT_OK(connect(1, 1, type));
    }
    ASSERT_OK(connect(1, 1, 4));
    EXPECT_EQ(api.bodies("wireguard-user-con-download").size(), 3u);
    EXPECT_EQ(api.bodies("shadowsocks-user-con-download").size(), 1u);
    // Each successful connect overwrites the record, so the last one, type 4, is what remains.
    EXPECT_EQ(stored()["last_connected_vpn_type"], 4);
}

// A raw API reply and the exact error text the connect must end with.
struct Refusal {
    const char* name;
    nlohmann::json reply;
    const char* error;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class DownloadRefusals : public VpnCommands, public ::testing::WithParamInterface<Refusal> {};

// The empty call log shows that not even the preferences were pushed: the download comes before
// any contact with the backend. No connection is recorded in the store either.
TEST_P(DownloadRefusals, EndTheConnectBeforeTheBackend) {
    sign_in();
    api.answer("wireguard-user-con-download", GetParam().reply);
    auto r = connect(1, 1, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, GetParam().error);
    EXPECT_TRUE(backend->call_log().empty());
    EXPECT_FALSE(stored().contains("last_connected_vpn_server_id"));
}

// Code 426 puts a prefix before the message so that a caller can tell it from other refusals. The
// default text replaces only a missing message: an empty one is passed on as an empty error. A
// reply with code 200 can still fail, either for want of data or because the data does not
// decrypt.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadRefusals,
    ::testing::Values(Refusal{"UpgradeWithMessage", {{"code", 426}, {"message", "Please update"}},
                              "UPGRADE_REQUIRED:Please update"},
                      Refusal{"UpgradeWithoutMessage", {{"code", 426}}, "UPGRADE_REQUIRED:Config download failed"},
                      Refusal{"ServerErrorEmptyMessage", {{"code", 500}, {"message", ""}}, ""},
                      Refusal{"NoCodeNoMessage", nlohmann::json::object(), "Config download failed"},
                      Refusal{"NoData", {{"code", 200}, {"message", "ok"}}, "Empty config payload"},
                      Refusal{"NotEncrypted", {{"code", 200}, {"data", "AAAA"}}, "aes decrypt: UnpadError"}),
    test_names::by_name);

TEST_F(VpnCommands, ParserErrorPassesThroughUnchanged) {
    sign_in();
    // The text is encrypted properly, so download and decryption succeed and the failure comes
    // from the parser alone.
    serve_profile("wireguard-user-con-download", "not a profile");
    EXPECT_EQ(connect(1, 1, 5).error().message, "parse: not a WireGuard profile");
}

TEST_F(VpnCommands, OpenConnectBuildsItsConfigurationFromTheAccount) {
    // The blanks around the address are deliberate: they must be gone before it is split into host
    // and port.
    sign_in({{{"vpn_server_id", 3}, {"ip_id", 30}, {"ip", " 10.0.0.1:443 "}}});
    ASSERT_OK(connect(3, 30, 2));
    EXPECT_EQ(api.requests().size(), 0u);
    ASSERT_EQ(backend->configs.size(), 1u);
    EXPECT_EQ(std::get<vpn::OpenConnectConfig>(backend->configs[0]),
              (vpn::OpenConnectConfig{"10.0.0.1", "443", USER, PASS}));
}

// With 3 and 32 the second entry matches on both numbers. With 3 and 99 no entry matches both, so
// the first one of server 3 is taken, ending in .31. With 4 and 33 the last entry shares only the
// ip id, and that alone is not enough.
TEST_F(VpnCommands, ServerChoicePrefersBothIdentifiersThenTheServerAlone) {
    sign_in({{{"vpn_server_id", 3}, {"ip_id", 31}, {"ip", "10.0.0.31:443"}},
             {{"vpn_server_id", 3}, {"ip_id", 32}, {"ip", "10.0.0.32:443"}},
             {{"ip_id", 33}, {"ip", "10.0.0.33:443"}}});
    EXPECT_EQ(find_selected_server(*ctx, 3, 32)->host, "10.0.0.32");
    EXPECT_EQ(find_selected_server(*ctx, 3, 99)->host, "10.0.0.31");
    EXPECT_EQ(find_selected_server(*ctx, 4, 33).error().message, "Selected server not found in account data");
    put("login_response", "{broken");
    // Only the start of the message is compared, since the rest is the JSON parser's own wording.
    EXPECT_EQ(find_selected_server(*ctx, 3, 31).error().message.rfind("parse account data: ", 0), 0u);
}

// An address as the account gives it, with either the host and port it splits into or the error it
// is refused with.
struct AddressCase {
    const char* name;
    const char* ip;
    const char* host;  // null: refused with `error`
    const char* port;
    const char* error;
    // Unfit for a profile or a command line: a connect stops before any
    // download (a missing host or port does not).
    bool unfit = false;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

// Calls the splitting function directly, so it needs neither store nor API nor backend.
class ServerAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddresses, AreCheckedBeforeTheyReachAProfile) {
    const auto& c = GetParam();
    auto r = split_server_address(c.ip);
    if (c.host) {
        ASSERT_OK(r);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        // The failure's kind is checked besides its text, because connect has to tell an unfit
        // address, which stops it before the download, from one that merely lacks a part.
        EXPECT_EQ(r.error().is(CommandFailure::BadServerAddress), c.unfit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerAddresses,
    ::testing::Values(
        AddressCase{"Ipv4", "10.0.0.1:443", "10.0.0.1", "443", nullptr},
        AddressCase{"Trimmed", "  vpn-1.example.com : 1194 ", "vpn-1.example.com", "1194", nullptr},
        AddressCase{"Ipv6LastColon", "::1:443", "::1", "443", nullptr},
        AddressCase{"Blank", "   ", nullptr, nullptr, "Selected server has no IP address"},
        AddressCase{"NoPort", "10.0.0.1", nullptr, nullptr, "server address '10.0.0.1' is missing a port"},
        AddressCase{"EmptyPort", "10.0.0.1:", nullptr, nullptr,
                    "Selected server address '10.0.0.1:' is not valid", true},
        AddressCase{"PortZero", "10.0.0.1:0", nullptr, nullptr,
                    "Selected server address '10.0.0.1:0' is not valid", true},
        AddressCase{"PortTooLarge", "h:65536", nullptr, nullptr,
                    "Selected server address 'h:65536' is not valid", true},
        AddressCase{"PortSigned", "h:+443", nullptr, nullptr, "Selected server address 'h:+443' is not valid", true},
        AddressCase{"LeadingHyphen", "-oscript:443", nullptr, nullptr,
                    "Selected server address '-oscript:443' is not valid", true},
        AddressCase{"ProfileInjection", "h\nscript-security 3:443", nullptr, nullptr,
                    "Selected server address 'h\nscript-security 3:443' is not valid", true},
        AddressCase{"ShellCharacters", "h;reboot:443", nullptr, nullptr,
                    "Selected server address 'h;reboot:443' is not valid", true}),
    test_names::by_name);

TEST_F(VpnCommands, OpenConnectWithoutPortFailsWithThePartText) {
    sign_in({{{"vpn_server_id", 3}, {"ip_id", 30}, {"ip", "10.0.0.1"}}});
    EXPECT_EQ(connect(3, 30, 2).error().message, "server address '10.0.0.1' is missing a port");
    // The configuration is built before the preferences are pushed, so a failure here leaves the
    // backend without a single call.
    EXPECT_TRUE(backend->call_log().empty());
}

TEST_F(VpnCommands, OpenVpnBadAddressFailsBeforeAnyDownload) {
    sign_in({{{"vpn_server_id", 3}, {"ip_id", 30}, {"ip", "evil\nup /bin/sh:443"}}});
    EXPECT_EQ(connect(3, 30, 1).error().message, "Selected server address 'evil\nup /bin/sh:443' is not valid");
    EXPECT_EQ(api.requests().size(), 0u);

    // Any other failure of the address comes after the download, in the
    // profile's assembly.
    sign_in({{{"vpn_server_id", 3}, {"ip_id", 30}, {"ip", "10.0.0.1"}}});
    // The address is needed only when the template is filled in, so a template with the
    // placeholder has to be served for this failure to be reached.
    serve_profile("openvpn-user-con-download", text::base64_encode(std::string("client\nremote remoteServerIP\n")));
    EXPECT_EQ(connect(3, 30, 1).error().message, "server address '10.0.0.1' is missing a port");
    // The count covers both connects: none for the invalid address and one for the missing port.
    EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(VpnCommands, OpenVpnTemplateGetsTheServerAddress) {
    sign_in({{{"vpn_server_id", 3}, {"ip_id", 30}, {"ip", "vpn.example.com:1194"}}});
    // Mixes CRLF and LF endings, an indented line, a comment and a last line without a line break.
    // The placeholders must be replaced wherever they occur, the comment included, while
    // everything else stays byte for byte the same.
    std::string templ = "client\r\n  remote remoteServerIP remotePort\r\n# remoteServerIP\nproto udp";
    // OpenVPN profiles are wrapped twice: base64 inside, encryption outside. The other types are
    // served as plain text within the encryption.
    serve_profile("openvpn-user-con-download", text::base64_encode(templ));
    ASSERT_OK(connect(3, 30, 6));
    auto& ovpn = std::get<vpn::OpenVpnConfig>(backend->configs.at(0));
    EXPECT_EQ(ovpn.config, "client\r\n  remote vpn.example.com 1194\r\n# vpn.example.com\nproto udp");
    EXPECT_EQ(ovpn.username, USER);
    EXPECT_EQ(ovpn.password, PASS);
}

// Each payload decrypts correctly and fails one step later than the one before: first at the inner
// base64, then at the check for UTF-8. The byte 0xff can never occur in UTF-8, so the error names
// index 0.
TEST_F(VpnCommands, OpenVpnPayloadFaults) {
    sign_in({{{"vpn_server_id", 3}, {"ip_id", 30}, {"ip", "h:1"}}});
    serve_profile("openvpn-user-con-download", "no base64!");
    EXPECT_EQ(connect(3, 30, 1).error().message.rfind("openvpn inner base64: Invalid symbol", 0), 0u);
    serve_profile("openvpn-user-con-download", text::base64_encode(std::string("\xff\xfe")));
    EXPECT_EQ(connect(3, 30, 1).error().message,
              "openvpn profile utf-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(VpnCommands, SetterRefusalsDoNotStopTheConnectButTheBackendsRefusalDoes) {
    sign_in();
    serve_profile("wireguard-user-con-download", "[Interface]K");
    // All three setters refuse, and the connect must succeed nevertheless.
    backend->kill_switch_error = "kill switch: could not engage firewall (need privileges)";
    backend->split_error = "no";
    backend->timeout_error = "no";
    ASSERT_OK(connect(1, 1, 5));
    backend->connect_error = "Already connected";
    // The successful connect above left a record. It is removed here so that its absence at the
    // end shows that the refused connect wrote none.
    ASSERT_TRUE(store::update_store(ctx->store, [](nlohmann::json& o) { o.erase("last_connected_vpn_server_id"); }));
    EXPECT_EQ(connect(2, 2, 5).error().message, "Already connected");
    EXPECT_FALSE(stored().contains("last_connected_vpn_server_id"));
}

TEST_F(VpnCommands, AnUnsavedConnectionRecordStillAnswersSuccess) {
    sign_in();
    serve_profile("wireguard-user-con-download", "[Interface]K");
    // Makes the store fail at the moment it would replace its file, after the backend has already
    // connected. The tunnel is up by then, so the command must not report an error for the lost
    // record.
    store::testing::set_before_replace_hook([](const std::filesystem::path&) -> Result<void> { return err("disk full"); });
    auto r = connect(1, 1, 5);
    // The hook is global to the store, so it is removed before the assertion, which would leave
    // the test on failure and keep the hook in place for later tests.
    store::testing::set_before_replace_hook({});
    ASSERT_OK(r);
    EXPECT_EQ(backend->configs.size(), 1u);
}

// The connect goes through a router of its own with a callback, since call() would block this
// thread until the connect is over and no status could be asked meanwhile.
TEST_F(VpnCommands, StatusAnswersWhileAConnectIsUnderway) {
    sign_in();
    serve_profile("wireguard-user-con-download", "[Interface]K");
    backend->hold_connect = true;
    CommandRouter router(ctx);
    std::promise<CommandReply> connected;
    ASSERT_TRUE(router.invoke("vpn_connect", {nlohmann::json{{"vpnServerId", 1}, {"ipId", 1}, {"vpnType", 5}}},
                              [&](CommandReply r) { connected.set_value(std::move(r)); }));
    // The state turns to connecting only after the download, so it is polled and not read once.
    // EXPECT is used so that a failure still goes on to release the hold below.
    EXPECT_TRUE(qirv::testing::eventually(
        [&] { return nlohmann::json::parse(*call("vpn_status"))["state"] == "connecting"; },
        std::chrono::milliseconds(10)));
    backend->hold_connect = false;
    // Waiting for the reply also keeps the promise alive until the callback, which holds it by
    // reference, has run.
    auto r = connected.get_future().get();
    ASSERT_OK(r);
    EXPECT_EQ(nlohmann::json::parse(*call("vpn_status"))["state"], "connected");
}

// The reply is compared as text and not as parsed JSON, so the order of the keys, their spelling
// and the null for an unset connection time are all part of the check.
TEST_F(VpnCommands, StatusIsTheBackendsWithoutStore) {
    backend->status_now.state = vpn::ConnectionState::Error;
    backend->status_now.error = "daemon connect: The system cannot find the file specified. (os error 2)";
    auto r = call("vpn_status");
    ASSERT_OK(r);
    EXPECT_EQ(*r, "{\"state\":\"error\",\"bytesRx\":0,\"bytesTx\":0,\"connectedSinceMs\":null,\"error\":\"daemon "
                  "connect: The system cannot find the file specified. (os error 2)\",\"killSwitch\":false}");
}

TEST_F(VpnCommands, DisconnectSendsOneNoticeForTheLastConnection) {
    // The commands run where every notice they start runs to its end before
    // the work runs out.
    qirv::testing::ThreadContext commands;
    // Set before the first command, because the notice runs in the background after the disconnect
    // has answered and the test must be able to wait for it.
    ctx->runtime = commands.executor();
    sign_in();
    serve_profile("shadowsocks-user-con-download", "[Interface]S");
    ASSERT_OK(connect(8, 80, 4));
    auto r = call("vpn_disconnect");
    ASSERT_OK(r);
    EXPECT_EQ(*r, "null");
    // The notice goes to the path the profile came from, so the first body is the download and the
    // second one the notice.
    ASSERT_TRUE(api.server().wait_until([&] { return api.bodies("shadowsocks-user-con-download").size() == 2; }));
    auto notice = api.bodies("shadowsocks-user-con-download")[1];
    EXPECT_EQ(notice["connection_type"], 0);
    EXPECT_EQ(notice["vpnServerId"], 8);
    EXPECT_EQ(notice["ipId"], 80);
    // The record is gone, so a second disconnect reports nothing again.
    EXPECT_FALSE(stored().contains("last_connected_ip_id"));
    ASSERT_OK(call("vpn_disconnect"));
    // Only after all background work has ended does the request count prove that no second notice
    // was sent: one download and one notice make two.
    ASSERT_TRUE(commands.ran_out());
    EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(VpnCommands, DisconnectNoticeRules) {
    qirv::testing::ThreadContext commands;
    ctx->runtime = commands.executor();
    sign_in();
    // The API refuses the notice, yet the disconnect must still answer success.
    api.answer("wireguard-user-con-download", {{"code", 500}});
    // No type recorded: WireGuard's path.
    put("last_connected_vpn_server_id", 1);
    put("last_connected_ip_id", 2);
    ASSERT_OK(call("vpn_disconnect"));
    ASSERT_TRUE(api.server().wait_until([&] { return api.bodies("wireguard-user-con-download").size() == 1; }));

    // OpenConnect: nothing to tell; no ip id or a too large one: nothing either.
    put("last_connected_vpn_server_id", 1);
    put("last_connected_ip_id", 2);
    put("last_connected_vpn_type", 2);
    ASSERT_OK(call("vpn_disconnect"));
    put("last_connected_vpn_type", 5);
    // This is the largest unsigned 64-bit value. It does not fit a signed 64-bit id, so the notice
    // is left out instead of being sent with a wrapped number.
    put("last_connected_ip_id", 18446744073709551615ull);
    ASSERT_OK(call("vpn_disconnect"));
    ASSERT_TRUE(commands.ran_out());
    EXPECT_EQ(api.requests().size(), 1u);

    backend->disconnect_error = "daemon rpc timeout";
    // Unlike a failed notice, a refusal by the backend itself becomes the command's error, with
    // its text unchanged.
    EXPECT_EQ(call("vpn_disconnect").error().message, "daemon rpc timeout");
}

// The reply, the backend and the store must all show the value applied, not the one given: 0
// becomes 10 and 5000 becomes 300. The limits 10 and 300 are themselves allowed.
TEST_F(VpnCommands, ConnectTimeoutIsClampedForBackendAndStore) {
    for (auto [given, applied] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
             {0, 10}, {10, 10}, {11, 11}, {300, 300}, {5000, 300}}) {
        auto r = call("vpn_set_connect_timeout", {{"secs", given}});
        ASSERT_OK(r);
        EXPECT_EQ(*r, std::to_string(applied));
        EXPECT_EQ(backend->timeouts.back(), applied);
        EXPECT_EQ(stored()["connect_timeout_secs"], applied);
    }
}

// The getter must follow the same rules as the connect, otherwise it would show a timeout other
// than the one used. A stored null is tried here as well and gives the default of 60, like a
// missing key.
TEST_F(VpnCommands, StoredConnectTimeoutReadsLikeConnect) {
    EXPECT_EQ(*call("vpn_get_connect_timeout"), "60");
    for (auto [value, expected] : std::vector<std::pair<nlohmann::json, const char*>>{
             {5, "10"}, {1000, "300"}, {-3, "60"}, {30.5, "60"}, {"45", "60"}, {nullptr, "60"}, {45, "45"}}) {
        put("connect_timeout_secs", value);
        EXPECT_EQ(*call("vpn_get_connect_timeout"), expected) << value.dump();
    }
}

TEST_F(VpnCommands, SplitPolicyIsStoredOnlyOnceTheBackendTookIt) {
    EXPECT_EQ(*call("vpn_get_split_policy"), "{\"defaultAction\":\"tunnel\",\"nets\":[],\"apps\":[]}");
    // The default action and the apps are left out on purpose; the reply must fill them in with
    // "tunnel" and an empty list.
    nlohmann::json policy = {{"nets", {{{"value", "10.0.0.0/8"}, {"action", "bypass"}},
                                       {{"value", "example.com"}, {"action", "tunnel"}}}}};
    ASSERT_OK(call("vpn_set_split_policy", {{"policy", policy}}));
    EXPECT_EQ(*call("vpn_get_split_policy"),
              "{\"defaultAction\":\"tunnel\",\"nets\":[{\"value\":\"10.0.0.0/8\",\"action\":\"bypass\"},"
              "{\"value\":\"example.com\",\"action\":\"tunnel\"}],\"apps\":[]}");

    backend->split_error = "daemon connect: refused";
    EXPECT_EQ(call("vpn_set_split_policy", {{"policy", nlohmann::json::object()}}).error().message,
              "daemon connect: refused");
    // The refused policy was empty, so two remaining nets show that the earlier one was not
    // overwritten.
    EXPECT_EQ(stored()["split_policy"]["nets"].size(), 2u);

    // A stored value that cannot be read as a policy gives the default one and not an error.
    put("split_policy", "not a policy");
    EXPECT_EQ(*call("vpn_get_split_policy"), "{\"defaultAction\":\"tunnel\",\"nets\":[],\"apps\":[]}");
}

// The backend is asked first and the flag is saved only after it agrees, so the store never holds
// a setting that the backend refused here.
TEST_F(VpnCommands, KillSwitchRefusalLeavesTheStoredFlag) {
    ASSERT_OK(call("vpn_set_kill_switch", {{"enabled", true}}));
    EXPECT_EQ(stored()["kill_switch_enabled"], true);
    backend->kill_switch_error = "kill switch: no known server endpoint — reconnect to enable";
    EXPECT_EQ(call("vpn_set_kill_switch", {{"enabled", false}}).error().message,
              "kill switch: no known server endpoint — reconnect to enable");
    EXPECT_EQ(stored()["kill_switch_enabled"], true);

    // With the backend willing again and the store closed, the error can come only from saving the
    // flag, and this command reports it, unlike a connect that cannot save its record.
    store::testing::close_store();
    backend->kill_switch_error.reset();
    EXPECT_EQ(call("vpn_set_kill_switch", {{"enabled", false}}).error().message, "secure store not initialized");
}

}  // namespace
}  // namespace qirv::app::test
