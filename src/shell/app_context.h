#pragma once
// The application context: everything about the client that is fixed at
// build time (configuration, the window "main", package information, the
// default window icon, the embedded assets and the permission data), built in
// memory at start and handed whole to the window host.

#include "shell/access_list.h"
#include "shell/assets.h"
#include "shell/permissions.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qirv::shell {

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title = "Qirv";
    double width = 800;
    double height = 600;
    bool resizable = false;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool allow_link_preview = true;
    bool center = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool incognito = false;  // the page's local storage is kept between runs
    bool use_https_scheme = false;
    // Developer tools: off in release builds.
    bool devtools = false;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};
// "major.minor.patch[-pre][+build]"; nullopt for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<WindowConfig> windows;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_bins;
    bool with_global_script_object = false;
    bool freeze_prototype = false;
    std::optional<std::string> csp;  // none configured; see PAGE_CONTENT_SECURITY_POLICY
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct WindowIcon {
    std::span<const std::uint8_t> rgba;  // 32 x 32, 4 bytes a pixel
    std::uint32_t width = 0, height = 0;
};

struct AppContext {
    AppConfig config;
    PackageInfo package_info;
    WindowIcon default_window_icon;
    AssetTable assets;
    std::span<const Manifest> manifests;
    CommandAccessList access_list;
};

// The 32 x 32 RGBA default window icon compiled into the program.
std::span<const std::uint8_t> default_window_icon_rgba();

// Builds the context around `assets`. Fails only when a fixed value does not
// parse (the development URL or the version).
Result<AppContext> generate_app_context(AssetTable assets);

}  // namespace qirv::shell
