/*
 * Fills one AppContext with values fixed at build time and checks the two that have a syntax, the
 * development URL and the version. The version goes through parse_semver, which takes off the
 * build and pre-release parts before it reads three plain numbers; its helpers refuse bad input
 * rather than correct it. A failed check ends generate_app_context with an error and no context.
 */
#include "shell/app_context.h"

#include <cctype>

#include <charconv>

namespace qirv::shell {

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool ident_chars(std::string_view s) {
    if (s.empty()) return false;
    // Runs one step past the end so that the last identifier is closed like the others; "rc..1"
    // and "rc." both fail on an empty one.
    for (std::size_t i = 0, start = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            if (i == start) return false;
            start = i + 1;
            continue;
        }
        char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part goes first because it may hold a dash of its own: in "1.2.3+a-b" that dash
    // must not start a pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!ident_chars(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!ident_chars(v.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto ma = number(text.substr(0, d1));
    auto mi = number(text.substr(d1 + 1, d2 - d1 - 1));
    auto pa = number(text.substr(d2 + 1));
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

Result<AppContext> generate_app_context(AssetTable assets) {
    AppContext ctx;
    auto& c = ctx.config;
    c.product_name = "Qirv";
    c.version = "0.1.0";
    c.identifier = "com.qirv.app";
    c.windows.push_back(WindowConfig{});
    c.dev_url = "http://127.0.0.1:1420/";
    if (!c.dev_url.starts_with("http://") || c.dev_url.size() <= 7)
        return err("generated context: development URL does not parse");
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.external_bins = {"binaries/qirvvpnd", "binaries/openvpn", "binaries/openconnect"};

    auto version = parse_semver(c.version);
    if (!version) return err("generated context: version does not parse as a semantic version");
    ctx.package_info = PackageInfo{c.product_name, *version, "", "Qirv", "qirv"};
    ctx.default_window_icon = WindowIcon{default_window_icon_rgba(), 32, 32};
    // Copies only views, so the table's entries must live as long as the context.
    ctx.assets = assets;
    ctx.manifests = generated::plugin_manifests();
    ctx.access_list = build_command_access_list();
    return ctx;
}

}  // namespace qirv::shell
