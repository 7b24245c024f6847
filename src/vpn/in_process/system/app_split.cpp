/*
 * Turns the per-app rules into redirect filters and hands back one undo for all of them. The rules
 * are first reduced to program paths, then an interface LUID is looked up, and only then is a
 * WfpApi session opened and filled with a sublayer and two filters per program. A failure before
 * the program loop ends the step with no undo; a failure inside it costs that program alone.
 */
#include "vpn/in_process/system/app_split.h"

#include "core/log.h"
#include "text/ip.h"
#include "text/utf8.h"

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

const log::Target log_split{"qirv_lib::vpn::in_process::app_split_windows"};

}  // namespace

std::vector<std::string> select_app_paths(const std::vector<SplitApp>& apps, bool tunnel_by_default) {
    // With the tunnel as default, the apps marked Bypass are selected; without it, those marked
    // Tunnel.
    const SplitAction other = tunnel_by_default ? SplitAction::Bypass : SplitAction::Tunnel;
    std::vector<std::string> paths;
    for (const SplitApp& app : apps) {
        if (app.action != other) continue;
        auto path = text::trim_white_space(app.id);
        if (!path.empty()) paths.emplace_back(path);
    }
    std::sort(paths.begin(), paths.end());
    // unique drops only neighbouring duplicates, so the sort has to come first.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::optional<UndoAction> apply_app_split_policy_with(const AppSplitInput& input, std::shared_ptr<WfpApi> api) {
    const std::vector<std::string> paths = select_app_paths(input.apps, input.tunnel_by_default);
    if (paths.empty()) return std::nullopt;

    std::uint64_t luid = 0;
    if (input.tunnel_by_default) {
        bool found = false;
        // Excluded programs leave by the physical interface, which is found through the gateway. A
        // missing or IPv6 gateway leaves found false, and the split is skipped before a session
        // exists.
        if (input.gateway && input.gateway->is_v4()) {
            std::uint32_t index = 0;
            if (auto rc = api->best_interface_index(*input.gateway, index); rc != 0) {
                log_split.warn("VPN(win-split): GetBestInterfaceEx({}) failed: {}", input.gateway->to_string(), rc);
            } else if (auto rc2 = api->interface_index_to_luid(index, luid); rc2 != 0) {
                log_split.warn("VPN(win-split): ConvertInterfaceIndexToLuid({}) failed: {}", index, rc2);
            } else {
                found = true;
            }
        }
        if (!found) {
            log_split.warn("VPN(win-split): no physical interface LUID (gateway unknown) — skipping per-app split");
            return std::nullopt;
        }
    } else if (auto rc = api->interface_alias_to_luid(input.tun_name, luid); rc != 0) {
        log_split.warn("VPN(win-split): ConvertInterfaceAliasToLuid('{}') failed: {}", input.tun_name, rc);
        return std::nullopt;
    }

    if (auto rc = api->engine_open(); rc != 0) {
        log_split.warn("VPN(win-split): FwpmEngineOpen0 failed: {} (need admin/SeDebug?)", rc);
        return std::nullopt;
    }
    if (auto rc = api->sublayer_add(); rc != 0) {
        log_split.warn("VPN(win-split): FwpmSubLayerAdd0 failed: {}", rc);
        // The session is already open here and no undo will be returned, so it has to be closed by
        // hand.
        api->engine_close();
        return std::nullopt;
    }

    bool driver_missing = false;
    std::size_t wired = 0;
    for (const std::string& path : paths) {
        bool found = false;
        std::uint32_t failure = api->app_id_from_file_name(path, found);
        // A zero result code without an identifier is a failure too, as there would be nothing for
        // a filter to match.
        bool failed = failure != 0 || !found;
        if (failed) {
            log_split.warn("VPN(win-split): app-id for '{}' failed: {}", path, failure);
        } else {
            const std::uint32_t v4 = api->filter_add(WfpLayer::ConnectRedirectV4);
            const std::uint32_t v6 = api->filter_add(WfpLayer::ConnectRedirectV6);
            // Both layers are tried whatever the first one returns, and the IPv4 code wins: v4 = 5
            // and v6 = 7 give 5, while v4 = 0 and v6 = 7 give 7.
            failure = v4 != 0 ? v4 : v6;
            failed = failure != 0;
            api->app_id_free();
        }
        if (!failed) {
            ++wired;
        } else if (failure == FWP_E_CALLOUT_NOT_FOUND_CODE) {
            // Only noted here, so that a missing driver is logged once after the loop and not once
            // per program.
            driver_missing = true;
        } else {
            log_split.warn("VPN(win-split): filter add for '{}' failed: {}", path, failure);
        }
    }
    if (driver_missing)
        log_split.warn(
            "VPN(win-split): the qirvvpn-split WFP callout driver is not installed — per-app split is INACTIVE "
            "(traffic stays full-tunnel). See docs/windows-per-app-split.md.");
    log_split.info("VPN(win-split): {} app(s) wired into connect-redirect ({} filter set(s) added)", paths.size(),
                   wired);

    // The interface stays with the session for the filters' lifetime.
    return UndoAction([api = std::move(api), luid] {
        (void)luid;
        api->engine_close();
        log_split.info("VPN(win-split): WFP engine closed (filters removed)");
    });
}

}  // namespace qirv::vpn::in_process
