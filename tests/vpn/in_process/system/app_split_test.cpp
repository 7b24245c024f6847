/*
 * Tests the choice of apps for per-app split and the sequence of Windows Filtering Platform calls
 * made for them, without touching the system. FakeWfp records each call and returns result codes
 * set by the test, and LogCapture collects the messages, so both can be compared with exact lists.
 * A successful run resolves an interface, opens an engine session, adds a sublayer and then
 * filters per app, and returns an undo that closes the session. Failures before the first app must
 * return no undo, while failures of single apps still return one.
 */
#include "vpn/in_process/system/app_split.h"

#include "vpn/in_process/log_capture.h"

#include <gtest/gtest.h>

#include <map>

namespace qirv::vpn::in_process {
namespace {

using testing::LogCapture;
using Lines = std::vector<std::string>;

// Records the calls in order and answers from a table of result codes.
class FakeWfp final : public WfpApi {
public:
    // The fixed 7 reappears in the record of the next call, which shows that the index was passed
    // on.
    std::uint32_t best_interface_index(const text::IpAddress& gw, std::uint32_t& index) override {
        calls.push_back("GetBestInterfaceEx " + gw.to_string());
        index = 7;
        return code("best");
    }
    std::uint32_t interface_index_to_luid(std::uint32_t index, std::uint64_t& luid) override {
        calls.push_back("ConvertInterfaceIndexToLuid " + std::to_string(index));
        luid = 0x77;
        return code("index");
    }
    std::uint32_t interface_alias_to_luid(const std::string& alias, std::uint64_t& luid) override {
        calls.push_back("ConvertInterfaceAliasToLuid " + alias);
        luid = 0x99;
        return code("alias");
    }
    std::uint32_t engine_open() override {
        calls.push_back("FwpmEngineOpen0");
        return code("open");
    }
    std::uint32_t sublayer_add() override {
        calls.push_back("FwpmSubLayerAdd0");
        return code("sublayer");
    }
    // Remembers the path because filter_add receives just the layer; the filter records and their
    // code keys take the app from here.
    std::uint32_t app_id_from_file_name(const std::string& path, bool& found) override {
        calls.push_back("FwpmGetAppIdFromFileName0 " + path);
        current = path;
        const auto rc = code("appid " + path);
        found = rc == 0;
        return rc;
    }
    // The key for one layer and app is looked up first, then the general "filter". A test can thus
    // fail a single filter, such as "filter v6 C:\a.exe", or all of them at once.
    std::uint32_t filter_add(WfpLayer layer) override {
        const std::string which = layer == WfpLayer::ConnectRedirectV4 ? "v4" : "v6";
        calls.push_back("FwpmFilterAdd0 " + which + " " + current);
        auto rc = code("filter " + which + " " + current);
        return rc ? rc : code("filter");
    }
    void app_id_free() override { calls.push_back("FwpmFreeMemory0"); }
    void engine_close() override { calls.push_back("FwpmEngineClose0"); }

    // Result codes by step: "best", "index", "alias", "open", "sublayer", "appid <path>", "filter
    // <v4 or v6> <path>" and "filter". A step without an entry succeeds with 0. Set them before
    // applying the policy.
    std::map<std::string, std::uint32_t> codes;
    Lines calls;

private:
    std::uint32_t code(const std::string& key) {
        auto it = codes.find(key);
        return it == codes.end() ? 0 : it->second;
    }
    std::string current;
};

// The gateway's text as a value; none: unknown.
AppSplitInput input(std::vector<SplitApp> apps, bool tunnel_by_default = true,
                    std::optional<std::string> gateway = "192.168.7.1") {
    // Stays empty without a gateway, which the policy has to tell apart from a given address.
    std::optional<text::IpAddress> address;
    if (gateway) address = text::parse_ip(*gateway).value();
    return AppSplitInput{"wintun", std::move(apps), address, tunnel_by_default};
}

// An app is selected when its action differs from the default, so the same list gives different
// paths for the two defaults.
TEST(AppSplit, SelectsTheAppsAgainstTheDefaultTrimmedSortedOnce) {
    const std::vector<SplitApp> apps = {{"C:\\b.exe", SplitAction::Bypass},
                                        {"C:\\a.exe  ", SplitAction::Bypass},
                                        {"C:\\a.exe", SplitAction::Bypass},
                                        {"   ", SplitAction::Bypass},
                                        {"C:\\t.exe", SplitAction::Tunnel}};
    // The entry with trailing spaces becomes equal to the third one once trimmed, leaving one
    // a.exe, and the blank path drops out. The result is sorted, although b.exe came first.
    EXPECT_EQ(select_app_paths(apps, true), (Lines{"C:\\a.exe", "C:\\b.exe"}));
    EXPECT_EQ(select_app_paths(apps, false), (Lines{"C:\\t.exe"}));
}

TEST(AppSplit, AppsOfTheDefaultActionOpenNoSession) {
    auto wfp = std::make_shared<FakeWfp>();
    LogCapture logs;
    // The app asks for what happens anyway, so there is nothing to undo and no warning is due.
    EXPECT_FALSE(apply_app_split_policy_with(input({{"C:\\a.exe", SplitAction::Tunnel}}), wfp).has_value());
    EXPECT_TRUE(wfp->calls.empty());
    EXPECT_TRUE(logs.messages().empty());
}

TEST(AppSplit, BypassAppsGetFiltersOnTheGatewaysInterface) {
    auto wfp = std::make_shared<FakeWfp>();
    LogCapture logs;
    auto undo = apply_app_split_policy_with(
        input({{"C:\\a.exe", SplitAction::Bypass}, {"C:\\a.exe  ", SplitAction::Bypass}}), wfp);
    ASSERT_TRUE(undo.has_value());
    // The two spellings of a.exe give one identifier and one filter per IP version. The identifier
    // is freed after both filters have used it. No close appears in the list, because the session
    // must outlive the call for the filters to stay.
    EXPECT_EQ(wfp->calls, (Lines{"GetBestInterfaceEx 192.168.7.1", "ConvertInterfaceIndexToLuid 7", "FwpmEngineOpen0",
                                 "FwpmSubLayerAdd0", "FwpmGetAppIdFromFileName0 C:\\a.exe",
                                 "FwpmFilterAdd0 v4 C:\\a.exe", "FwpmFilterAdd0 v6 C:\\a.exe", "FwpmFreeMemory0"}));
    // Emptied so that the next comparison sees the undo's calls alone.
    wfp->calls.clear();
    undo->run();
    EXPECT_EQ(wfp->calls, (Lines{"FwpmEngineClose0"}));
    EXPECT_EQ(logs.messages(),
              (Lines{"INFO  VPN(win-split): 1 app(s) wired into connect-redirect (1 filter set(s) added)",
                     "INFO  VPN(win-split): WFP engine closed (filters removed)"}));
}

// Here the default is to bypass, so the selected app needs the tunnel's interface. It is found by
// the adapter's name, and the unknown gateway does no harm.
TEST(AppSplit, TunnelAppsUseTheTunnelAdapterByName) {
    auto wfp = std::make_shared<FakeWfp>();
    auto undo = apply_app_split_policy_with(input({{"C:\\t.exe", SplitAction::Tunnel}}, false, std::nullopt), wfp);
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(wfp->calls[0], "ConvertInterfaceAliasToLuid wintun");
}

TEST(AppSplit, MissingFileFailsAloneAndTheOthersGoOn) {
    auto wfp = std::make_shared<FakeWfp>();
    // Code 2 for the identifier shows up in two warnings, one for the lookup and one for the
    // filter set that could not be added. In the closing line, 2 counts the selected apps and 1
    // the complete filter sets.
    wfp->codes["appid C:\\gone.exe"] = 2;
    LogCapture logs;
    auto undo = apply_app_split_policy_with(
        input({{"C:\\gone.exe", SplitAction::Bypass}, {"C:\\here.exe", SplitAction::Bypass}}), wfp);
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(logs.messages(),
              (Lines{"WARN  VPN(win-split): app-id for 'C:\\gone.exe' failed: 2",
                     "WARN  VPN(win-split): filter add for 'C:\\gone.exe' failed: 2",
                     "INFO  VPN(win-split): 2 app(s) wired into connect-redirect (1 filter set(s) added)"}));
    // No identifier was taken for the missing file, so none is freed for it.
    EXPECT_EQ(std::count(wfp->calls.begin(), wfp->calls.end(), "FwpmFreeMemory0"), 1);
}

TEST(AppSplit, WithoutTheDriverOneWarningForAllPrograms) {
    auto wfp = std::make_shared<FakeWfp>();
    // The general key makes each filter of the three apps fail alike. This code is reported once
    // for all of them instead of per app.
    wfp->codes["filter"] = FWP_E_CALLOUT_NOT_FOUND_CODE;
    LogCapture logs;
    auto undo = apply_app_split_policy_with(input({{"C:\\a.exe", SplitAction::Bypass},
                                                   {"C:\\b.exe", SplitAction::Bypass},
                                                   {"C:\\c.exe", SplitAction::Bypass}}),
                                            wfp);
    ASSERT_TRUE(undo.has_value());
    // Identifiers were obtained for all three apps, so each has to be freed even though its
    // filters failed.
    EXPECT_EQ(std::count(wfp->calls.begin(), wfp->calls.end(), "FwpmFreeMemory0"), 3);
    EXPECT_EQ(logs.messages(),
              (Lines{"WARN  VPN(win-split): the qirvvpn-split WFP callout driver is not installed — per-app split is "
                     "INACTIVE (traffic stays full-tunnel). See docs/windows-per-app-split.md.",
                     "INFO  VPN(win-split): 3 app(s) wired into connect-redirect (0 filter set(s) added)"}));
}

TEST(AppSplit, OneLayerFailingCountsTheProgramAsFailedWithTheFirstCode) {
    auto wfp = std::make_shared<FakeWfp>();
    // The v4 filter succeeds and v6 returns 5. A set counts only with both layers, so the total is
    // 0, yet the session stays open and an undo is returned.
    wfp->codes["filter v6 C:\\a.exe"] = 5;
    LogCapture logs;
    ASSERT_TRUE(apply_app_split_policy_with(input({{"C:\\a.exe", SplitAction::Bypass}}), wfp).has_value());
    EXPECT_EQ(logs.messages(),
              (Lines{"WARN  VPN(win-split): filter add for 'C:\\a.exe' failed: 5",
                     "INFO  VPN(win-split): 1 app(s) wired into connect-redirect (0 filter set(s) added)"}));
}

// Walks through the steps before the first app, failing one at a time. A failed sublayer must also
// close the engine, since the session is already open by then.
TEST(AppSplit, EarlyFailuresLeaveNoSession) {
    const struct {
        // The step to fail, as a key of FakeWfp's table; empty when the gateway alone causes the
        // failure. An IPv6 gateway such as fd00::1 is reported like an unknown one.
        const char* key;
        bool tunnel_by_default;
        std::optional<std::string> gateway;
        Lines messages;
        // The last calls expected, which show where the sequence stopped.
        Lines calls_tail;
    } cases[] = {
        {"", true, std::nullopt,
         {"WARN  VPN(win-split): no physical interface LUID (gateway unknown) — skipping per-app split"},
         {}},
        {"", true, "fd00::1",
         {"WARN  VPN(win-split): no physical interface LUID (gateway unknown) — skipping per-app split"},
         {}},
        {"best", true, "192.168.7.1",
         {"WARN  VPN(win-split): GetBestInterfaceEx(192.168.7.1) failed: 1168",
          "WARN  VPN(win-split): no physical interface LUID (gateway unknown) — skipping per-app split"},
         {"GetBestInterfaceEx 192.168.7.1"}},
        {"index", true, "192.168.7.1",
         {"WARN  VPN(win-split): ConvertInterfaceIndexToLuid(7) failed: 1168",
          "WARN  VPN(win-split): no physical interface LUID (gateway unknown) — skipping per-app split"},
         {"ConvertInterfaceIndexToLuid 7"}},
        {"alias", false, std::nullopt,
         {"WARN  VPN(win-split): ConvertInterfaceAliasToLuid('wintun') failed: 1168"},
         {"ConvertInterfaceAliasToLuid wintun"}},
        {"open", true, "192.168.7.1",
         {"WARN  VPN(win-split): FwpmEngineOpen0 failed: 1168 (need admin/SeDebug?)"},
         {"FwpmEngineOpen0"}},
        {"sublayer", true, "192.168.7.1",
         {"WARN  VPN(win-split): FwpmSubLayerAdd0 failed: 1168"},
         {"FwpmSubLayerAdd0", "FwpmEngineClose0"}},
    };
    for (const auto& c : cases) {
        auto wfp = std::make_shared<FakeWfp>();
        if (*c.key) wfp->codes[c.key] = 1168;
        LogCapture logs;
        // Picks the action opposite to the default. With the default action the app would not be
        // selected and the failing step would not be reached.
        const SplitAction action = c.tunnel_by_default ? SplitAction::Bypass : SplitAction::Tunnel;
        EXPECT_FALSE(
            apply_app_split_policy_with(input({{"C:\\a.exe", action}}, c.tunnel_by_default, c.gateway), wfp).has_value())
            << c.key;
        EXPECT_EQ(logs.messages(), c.messages) << c.key;
        // Cuts as many calls off the end as the case lists. For "sublayer" that is two, the add
        // and the close. The minimum keeps the iterator in range when fewer calls were recorded.
        Lines tail(wfp->calls.end() - static_cast<std::ptrdiff_t>(std::min(wfp->calls.size(), c.calls_tail.size())),
                   wfp->calls.end());
        EXPECT_EQ(tail, c.calls_tail) << c.key;
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
