/*
 * Pins down which commands the page may call and which addresses it may have opened. Most tests
 * read one shared access list and compare it with exact tables, so a change of grants shows up as
 * a changed count or row. The list decides by command name and caller, the opener scope by URL
 * pattern, and both refuse with a fixed message that is compared word for word. The last tests
 * cover the glob matching and the catalogue of permissions by themselves.
 */
#include "shell/access_list.h"
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qirv::shell {
namespace {

// Built on first use and shared as const, so no test can alter what another one sees.
const CommandAccessList& acl() {
    static const CommandAccessList list = build_command_access_list();
    return list;
}

const Caller main_page{"main", "main", true};

TEST(AccessList, GrantResolvesToNinetySixKeysInTwelvePlugins) {
    const auto& list = acl();
    // With this flag false, names without the "plugin:" prefix pass the list undecided, as
    // ProgramCommandsAreNotDecidedByTheList shows.
    EXPECT_FALSE(list.check_app_commands);
    EXPECT_EQ(list.allowed.size(), 96u);
    EXPECT_TRUE(list.denied.empty());
    EXPECT_TRUE(list.scopes_by_id.empty());
    std::map<std::string, int> per_plugin;
    for (const auto& [key, entries] : list.allowed) {
        ASSERT_TRUE(key.starts_with("plugin:"));
        // "plugin:" is 7 characters long. In "plugin:window|is_maximized" the bar is at 13, so 13
        // - 7 = 6 characters from position 7 give "window".
        per_plugin[key.substr(7, key.find('|') - 7)]++;
        // Fatal, because the checks below index entries[0].
        ASSERT_EQ(entries.size(), 1u) << key;
        EXPECT_TRUE(entries[0].local_origin);
        EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"});
        EXPECT_TRUE(entries[0].webview_patterns.empty());
        EXPECT_FALSE(entries[0].scope_id);
    }
    // The counts add up to the 96 keys above. A new grant has to change both numbers.
    const std::map<std::string, int> expected{{"app", 7},   {"autostart", 3}, {"dialog", 3},     {"event", 4},
                                              {"image", 5}, {"menu", 22},     {"opener", 2},     {"path", 8},
                                              {"resources", 1}, {"tray", 11}, {"webview", 4},    {"window", 26}};
    EXPECT_EQ(per_plugin, expected);
    ASSERT_EQ(list.scopes_by_plugin.size(), 1u);
    const auto& opener = list.scopes_by_plugin.at("opener");
    // The scope entries are compared as raw JSON text and in order, so even a different spacing
    // would fail.
    EXPECT_EQ(opener.allow, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                      R"({"url":"http://*"})", R"({"url":"https://*"})"}));
    EXPECT_TRUE(opener.deny.empty());
}

TEST(AccessList, DecidesCallsFromThePage) {
    struct Row {
        const char* command;
        Caller caller;
        bool allowed;
    };
    // Names are matched whole: internal_toggle_maximize is granted while toggle_maximize is not.
    // An unknown plugin is refused like an ungranted command. The last three rows keep one command
    // and change the caller: another label, a false last field, and labels that differ in case.
    const Row rows[] = {
        {"plugin:window|is_maximized", main_page, true},
        {"plugin:window|internal_toggle_maximize", main_page, true},
        {"plugin:event|listen", main_page, true},
        {"plugin:event|unlisten", main_page, true},
        {"plugin:opener|open_url", main_page, true},
        {"plugin:app|version", main_page, true},
        {"plugin:webview|internal_toggle_devtools", main_page, true},
        {"plugin:resources|close", main_page, true},
        {"plugin:tray|set_title", main_page, true},
        {"plugin:menu|is_enabled", main_page, true},
        {"plugin:window|close", main_page, false},
        {"plugin:window|destroy", main_page, false},
        {"plugin:window|hide", main_page, false},
        {"plugin:window|set_title", main_page, false},
        {"plugin:window|toggle_maximize", main_page, false},
        {"plugin:window|start_dragging", main_page, false},
        {"plugin:app|app_hide", main_page, false},
        {"plugin:app|set_app_theme", main_page, false},
        {"plugin:webview|print", main_page, false},
        {"plugin:webview|create_webview", main_page, false},
        {"plugin:opener|open_path", main_page, false},
        {"plugin:dialog|ask", main_page, false},
        {"plugin:dialog|confirm", main_page, false},
        {"plugin:nosuch|thing", main_page, false},
        {"plugin:window|title", Caller{"other", "other", true}, false},
        {"plugin:window|title", Caller{"main", "main", false}, false},
        {"plugin:window|title", Caller{"Main", "Main", true}, false},
    };
    for (const auto& r : rows) {
        auto d = acl().decide(r.command, r.caller);
        EXPECT_EQ(d.has_value(), r.allowed) << r.command << " from " << r.caller.window_label;
        // The `!d` part keeps error() from being read on a call that was wrongly allowed; the
        // expectation above has already reported it.
        if (!r.allowed && !d) {
            EXPECT_EQ(d.error().message, std::string("Command ") + r.command + " not allowed by ACL");
        }
    }
}

// The result is the same for a foreign caller, so the list gives these commands no protection. The
// bridge has to check the token and the page itself.
TEST(AccessList, ProgramCommandsAreNotDecidedByTheList) {
    EXPECT_TRUE(acl().decide("vpn_status", main_page));
    EXPECT_TRUE(acl().decide("quit_app", Caller{"other", "", false}));
}

TEST(AccessList, OpenerScopeAdmitsWebMailAndPhoneAddressesOnly) {
    const auto& scope = acl().scopes_by_plugin.at("opener");
    for (const char* url : {"https://pay.example.com/checkout?x=1", "http://example.com", "mailto:a@b.c", "tel:+441234"})
        EXPECT_TRUE(check_open_url(scope, url, std::nullopt)) << url;
    struct Row {
        const char* url;
        std::optional<std::string_view> with;
        const char* text;
    };
    const Row refused[] = {
        {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
        {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
        {"HTTPS://upper.example", std::nullopt, "Not allowed to open url HTTPS://upper.example"},
        {"ftp://x", "firefox", "Not allowed to open url ftp://x with firefox"},
    };
    for (const auto& r : refused) {
        auto res = check_open_url(scope, r.url, r.with);
        ASSERT_FALSE(res) << r.url;
        EXPECT_EQ(res.error().message, r.text);
    }
}

TEST(AccessList, GlobMatchesWholeTexts) {
    struct Row {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A pattern must cover the whole text, so "main" matches neither "main2" nor "mai". "*" also
    // matches nothing at all, "?" takes one character, and "a*b*c" fails on "a-x-c" for want of a
    // "b".
    const Row rows[] = {
        {"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},  {"m*", "main", true},
        {"*", "", true},          {"https://*", "https://a/b/c", true},            {"https://*", "http://a", false},
        {"a*b*c", "a-x-b-y-c", true}, {"a*b*c", "a-x-c", false}, {"?ain", "main", true},
    };
    for (const auto& r : rows) EXPECT_EQ(glob_match(r.pattern, r.text), r.match) << r.pattern << " ~ " << r.text;
}

TEST(Manifests, CatalogueFollowsTheNamingRuleAndOrder) {
    auto manifests = generated::plugin_manifests();
    std::vector<std::string_view> plugins;
    for (const auto& m : manifests) plugins.push_back(m.plugin);
    // Most names here carry a "core:" prefix that the command keys lack: the manifest
    // "core:window" belongs to keys such as "plugin:window|is_maximized".
    EXPECT_EQ(plugins, (std::vector<std::string_view>{"autostart", "core", "core:app", "core:event", "core:image",
                                                      "core:menu", "core:path", "core:resources", "core:tray",
                                                      "core:webview", "core:window", "dialog", "opener"}));
    std::size_t total = 0;
    for (const auto& m : manifests) {
        total += m.permissions.size();
        // Strictly ascending ids also rule out duplicates. Starting at 1 leaves nothing to compare
        // for an empty or single-entry list.
        for (std::size_t i = 1; i < m.permissions.size(); ++i)
            EXPECT_LT(m.permissions[i - 1].id, m.permissions[i].id) << m.plugin;
    }
    EXPECT_EQ(total, 136u + 205u);
    const auto& autostart = manifests[0];
    EXPECT_EQ(std::vector<std::string_view>(autostart.default_set.begin(), autostart.default_set.end()),
              (std::vector<std::string_view>{"allow-enable", "allow-disable", "allow-is-enabled"}));
    // Position 11 is "dialog" in the order checked above, as 0 is "autostart"; a new plugin sorted
    // before it shifts the index.
    const auto& dialog = manifests[11];
    for (const auto& p : dialog.permissions) {
        // These two permissions name the command "message", not "ask" or "confirm", which fits the
        // refusal of plugin:dialog|ask and plugin:dialog|confirm in the table above.
        if (p.id == "allow-ask" || p.id == "allow-confirm") {
            ASSERT_EQ(p.allow.size(), 1u);
            EXPECT_EQ(p.allow[0], "message");
        }
    }
}

}  // namespace
}  // namespace qirv::shell
