#pragma once
// Which of the framework's own commands ("plugin:<plugin>|<command>") the page
// may call. Built once from the generated grant; read-only afterwards.
// The program's own front-end commands are not decided here.

#include "core/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::shell {

// Shell-style wildcard match of the whole text: "*" any run (slashes
// included), "?" one character; case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

struct AccessScope {
    std::vector<std::string> allow;  // JSON texts
    std::vector<std::string> deny;
};

struct AccessEntry {
    bool local_origin = true;  // only the application's own pages
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

// Who is calling: the window and webview labels and whether the page is one
// of ours (served from the embedded assets, main frame).
struct Caller {
    std::string window_label;
    std::string webview_label;
    bool local_origin = false;
};

struct CommandAccessList {
    bool check_app_commands = false;
    std::map<std::string, std::vector<AccessEntry>> allowed;
    std::map<std::string, std::vector<AccessEntry>> denied;
    std::map<std::uint64_t, AccessScope> scopes_by_id;
    std::map<std::string, AccessScope> scopes_by_plugin;

    // The scopes a let-through plugin command receives.
    struct Decision {
        std::vector<const AccessEntry*> entries;
        const AccessScope* plugin_scope = nullptr;
    };
    // Error "Command {} not allowed by ACL" when refused. A name without the
    // "plugin:" prefix is not decided here and is let through.
    Result<Decision> decide(std::string_view command, const Caller& caller) const;
};

CommandAccessList build_command_access_list();

// The opener's check for open_url: "Not allowed to open url {}{}" unless the
// address matches an allow pattern of the scope and no deny pattern.
Result<void> check_open_url(const AccessScope& scope, std::string_view url, std::optional<std::string_view> with);

}  // namespace qirv::shell
