#pragma once
// Permission data of the framework's plugins, generated at build time from
// permissions.json: the manifests (the catalogue of what could be granted)
// and the grant of window "main" resolved to command keys and plugin scopes.

#include <span>
#include <string_view>

namespace qirv::shell {

struct Permission {
    std::string_view id;
    std::span<const std::string_view> allow;  // command names
    std::span<const std::string_view> deny;
    std::span<const std::string_view> scope_allow;  // JSON texts, e.g. {"url":"https://*"}
};

struct Manifest {
    std::string_view plugin;                      // "core:window", "opener", ...
    std::span<const Permission> permissions;      // ascending identifier order
    std::span<const std::string_view> default_set;  // stored order
};

struct PluginScope {
    std::string_view plugin;  // short name: "opener"
    std::span<const std::string_view> allow;
};

namespace generated {
std::span<const Manifest> plugin_manifests();
std::span<const std::string_view> granted_command_keys();  // byte order
std::span<const std::string_view> denied_command_keys();
std::span<const PluginScope> granted_plugin_scopes();
std::span<const std::string_view> granted_window_patterns();
std::span<const std::string_view> granted_webview_patterns();
}  // namespace generated

}  // namespace qirv::shell
