/*
 * Creates the route-up script in the run folder; the caller gets its path and mark, or an error
 * when the write fails.
 */
#include "vpn/in_process/external/openvpn/openvpn_hand_over.h"

#include "platform/child.h"
#include "platform/files.h"

namespace qirv::vpn::in_process {

Result<std::optional<RouteUpScript>> install_route_up_script(const std::filesystem::path& dir) {
    // The script and the result share this one mark.
    RouteUpScript out{dir / OPENVPN_SCRIPT_NAME, hand_over_mark()};
    if (auto w = platform::write_private_file(out.path, openvpn_route_up_script(out.mark)); !w)
        return err("write script: " + w.error().message);
    return std::optional<RouteUpScript>(std::move(out));
}

}  // namespace qirv::vpn::in_process
