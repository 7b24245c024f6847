/*
 * Decides whether a page may call a framework command, by exact command name and by wildcard
 * patterns on the caller's labels. build_command_access_list copies the generated grant into maps;
 * decide looks in the denied map before the allowed one and hands back the fitting entries with
 * the plugin's scope. check_open_url then tests one address against the url patterns of such a
 * scope. What decide returns points into the list's own maps, so the list must outlive it and stay
 * unchanged meanwhile.
 */
#include "shell/access_list.h"

#include "shell/permissions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qirv::shell {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy match with one backtrack point: the last "*" seen.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for no characters at all; star and mark remember where to
            // resume if that proves too short.
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and the rest of the pattern is
            // tried again. With "a*c" on "abcc" the first "c" fits but leaves another over, so the
            // star grows to "bc" and the match succeeds.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

// Either label is enough; an entry without patterns fits nobody.
bool entry_fits(const AccessEntry& e, const Caller& caller) {
    if (e.local_origin && !caller.local_origin) return false;
    for (const auto& w : e.webview_patterns)
        if (glob_match(w, caller.webview_label)) return true;
    for (const auto& w : e.window_patterns)
        if (glob_match(w, caller.window_label)) return true;
    return false;
}

std::vector<const AccessEntry*> fitting(const std::map<std::string, std::vector<AccessEntry>>& map,
                                        std::string_view command, const Caller& caller) {
    std::vector<const AccessEntry*> out;
    auto it = map.find(std::string(command));
    if (it == map.end()) return out;
    for (const auto& e : it->second)
        if (entry_fits(e, caller)) out.push_back(&e);
    return out;
}

std::optional<std::string> url_pattern(const std::string& json_text) {
    // Text that is not JSON gives a discarded value instead of an exception, and the object test
    // below turns it into nullopt.
    auto v = nlohmann::json::parse(json_text, nullptr, false);
    if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) return std::nullopt;
    return v["url"].get<std::string>();
}

}  // namespace

Result<CommandAccessList::Decision> CommandAccessList::decide(std::string_view command,
                                                              const Caller& caller) const {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix) && !check_app_commands) return Decision{};
    auto refused = [&] { return err(fmt::format("Command {} not allowed by ACL", command)); };
    if (!fitting(denied, command, caller).empty()) return refused();
    Decision d;
    d.entries = fitting(allowed, command, caller);
    if (d.entries.empty()) return refused();
    auto bar = command.find('|');
    if (command.starts_with(prefix) && bar != std::string_view::npos) {
        // In "plugin:opener|open_url" the bar is at 13 and the prefix is 7 long, which leaves 6
        // characters: "opener".
        auto plugin = std::string(command.substr(prefix.size(), bar - prefix.size()));
        if (auto it = scopes_by_plugin.find(plugin); it != scopes_by_plugin.end()) d.plugin_scope = &it->second;
    }
    return d;
}

CommandAccessList build_command_access_list() {
    CommandAccessList list;
    AccessEntry entry;
    entry.local_origin = true;
    for (auto w : generated::granted_window_patterns()) entry.window_patterns.emplace_back(w);
    for (auto w : generated::granted_webview_patterns()) entry.webview_patterns.emplace_back(w);
    // The same entry is copied under each key, so all granted commands share one set of label
    // patterns.
    for (auto key : generated::granted_command_keys()) list.allowed[std::string(key)].push_back(entry);
    for (auto key : generated::denied_command_keys()) list.denied[std::string(key)].push_back(entry);
    for (const auto& s : generated::granted_plugin_scopes()) {
        auto& scope = list.scopes_by_plugin[std::string(s.plugin)];
        for (auto v : s.allow) scope.allow.emplace_back(v);
    }
    return list;
}

Result<void> check_open_url(const AccessScope& scope, std::string_view url, std::optional<std::string_view> with) {
    auto matches_any = [&](const std::vector<std::string>& values) {
        for (const auto& v : values) {
            auto pattern = url_pattern(v);
            if (pattern && glob_match(*pattern, url)) return true;
        }
        return false;
    };
    // An empty allow list refuses every address, and a deny match wins over an allow match.
    if (matches_any(scope.allow) && !matches_any(scope.deny)) return ok();
    return err(fmt::format("Not allowed to open url {}{}", url, with ? fmt::format(" with {}", *with) : ""));
}

}  // namespace qirv::shell
