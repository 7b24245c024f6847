/*
 * Writes the route-up script into the run folder, and returns the mark its output begins with and
 * the profile lines that make openvpn run it.
 */
#include "vpn/in_process/external/openvpn_hand_over.h"

#include "platform/child.h"
#include "platform/files.h"

namespace qirv::vpn::in_process {

Result<std::optional<OpenVpnHandOver>> write_openvpn_hand_over(const std::filesystem::path& dir) {
    const auto script = dir / OPENVPN_SCRIPT_NAME;
    OpenVpnHandOver out;
    // Comes before the write, so a refused path leaves no script behind.
    QIRV_TRY(out.lines, openvpn_hand_over_lines(script));
    out.mark = hand_over_mark();
    if (auto w = platform::write_private_file(script, openvpn_route_up_script(out.mark)); !w)
        return err("write script: " + w.error().message);
    return std::optional<OpenVpnHandOver>(std::move(out));
}

}  // namespace qirv::vpn::in_process
