#include "vpn/in_process/system/app_split.h"

#include "core/log.h"

namespace qirv::vpn::in_process {

namespace {
const log::Target log_split{"qirv_lib::vpn::in_process::app_split_windows"};
}

// No redirecting driver exists here: the programs' connections follow the
// routes like every other.
std::optional<UndoAction> apply_app_split_policy(const AppSplitInput& input) {
    const auto paths = select_app_paths(input.apps, input.tunnel_by_default);
    if (paths.empty()) return std::nullopt;
    log_split.warn(
        "VPN(split): per-app split needs the Windows callout driver — {} app rule(s) INACTIVE on Linux (traffic "
        "follows the routes). See docs/windows-per-app-split.md.",
        paths.size());
    return std::nullopt;
}

}  // namespace qirv::vpn::in_process
