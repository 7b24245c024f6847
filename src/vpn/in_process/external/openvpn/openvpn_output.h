#pragma once
// What openvpn's output says, from openvpn's own lines read by their whole
// form: a pushed option is printed inside a line of openvpn's and can never
// pass for one.

#include "text/ip.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/hand_over.h"
#include "vpn/in_process/external/openvpn/openvpn_hand_over.h"
#include "vpn/in_process/external/openvpn/openvpn_profile.h"
#include "vpn/in_process/external/openvpn/openvpn_push.h"
#include "vpn/in_process/system/program_changes.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// openvpn's own line as printed, without the time stamp openvpn may put
// before it ("2026-12-15 22:34:49 "); the line as it is otherwise.
std::string_view openvpn_own_text(std::string_view line);

// openvpn's lines still carry what the server chose (a TLS error's
// details, a name's lookup), so a failure is one of our texts:
//   AUTHENTICATION_FAILED       the server refused the login; replaces any
//                               failure before it
//   "could not resolve {host}"  a remote of the profile had no address (a
//                               host the profile does not name: "could not
//                               resolve the server's name")
//   TLS_HANDSHAKE_FAILED        a "TLS Error: " line
//   "openvpn stopped on a fatal error"
class OpenVpnJudge final : public LineJudge {
public:
    // `device`: the device named for this run, reported with the up;
    // `changes`: where the routes openvpn reports go (Windows);
    // `hand_over`: the lines of its mark on standard output are our script's,
    // and each up comes with the network they handed over before it, or why
    // it cannot be used, but for an up after a restart that kept the device
    // (Linux); a restart line is reported as such; `remotes`: the profile's, whose hosts a
    // failure may name.
    explicit OpenVpnJudge(std::optional<std::string> device = std::nullopt,
                          std::shared_ptr<ProgramChanges> changes = nullptr,
                          std::optional<OpenVpnHandOver> hand_over = std::nullopt, std::vector<Remote> remotes = {});
    using LineJudge::judge;
    Verdict judge(std::string_view line, OutputStream stream) override;
    TunnelUp tunnel() const override { return tunnel_; }

private:
    // The network of a hand-over that ended, with what openvpn took of the
    // push before it.
    Result<HandedNetwork> read_hand_over(HandOverEnd end) const;
    // The text for openvpn's "RESOLVE: Cannot resolve host address: ..." line.
    std::string unresolved(std::string_view rest) const;

    TunnelUp tunnel_;
    std::shared_ptr<ProgramChanges> changes_;
    std::vector<Remote> remotes_;
    std::optional<OpenVpnHandOver> hand_over_;
    // What the last hand-over gave, for the next up.
    std::optional<Result<HandedNetwork>> handed_;
    // The tunnel has been up once; it restarted since the last up; and
    // openvpn kept its device then (and the routes on it), so it hands
    // nothing over again.
    bool was_up_ = false;
    bool restarted_ = false;
    bool kept_device_ = false;
    OpenVpnPush push_;
};

// The address of the server's pushed "ifconfig <address> <mask>" in
// openvpn's "PUSH: Received control message: 'PUSH_REPLY,...'" line (its
// own text, openvpn_own_text).
std::optional<text::IpAddress> pushed_ifconfig_address(std::string_view line);

}  // namespace qirv::vpn::in_process
