#pragma once
// What openconnect's output says: its own lines, read by their whole form;
// the server's banner and messages are printed as bare lines too, and may
// read like them.

#include "text/ip.h"
#include "vpn/resolver.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/hand_over.h"
#include "vpn/in_process/external/openconnect/openconnect_hand_over.h"
#include "vpn/in_process/system/split_plan.h"

#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn::in_process {

// Whether the line reports an established session ("Configured as <addr>,
// with SSL ...", "Connected <dev> as <addr>, ...", ...).
bool is_openconnect_connected(std::string_view line);
// What an openconnect line of failure tells the user, in our own texts with
// the gateway `server` the user configured (failure_texts.h): for a
// login that did not complete AUTHENTICATION_FAILED; for a failed lookup
// "could not resolve {server}"; for a failure to reach the gateway
// "could not connect to {server}:{port}[: {reason}]" (the system's reason
// mapped by connect_failure_reason); "unknown VPN protocol"; "could not
// establish the VPN session". Else nothing. The line may be the server's
// banner in openconnect's words: none of its text is ever passed on.
std::optional<std::string> classify_openconnect_error(std::string_view line, const ServerName& server);
// For openconnect's "Failed to connect to <address>:<port>: <reason>", which
// it prints for an address it did not reach: could_not_connect(server, the
// reason as connect_failure_reason reads it). Else nothing.
std::optional<std::string> openconnect_connect_failure(std::string_view line, const ServerName& server);
// The address of "Configured as <addr>, ..." or "Connected <dev> as <addr>, ...".
std::optional<text::IpAddress> openconnect_address(std::string_view line);

// What openconnect's output says. With a `script_mark` (Linux: our script
// in vpnc-script's place prints lines that begin with it, made for the run
// and unknown to the server), the lines of the mark on standard output are
// the hand-over and nothing else; the connect's "<mark> end" says up, with
// the network (openconnect_handed_network) or why it is refused; after it,
// the end of a hand-over of reason attempt-reconnect says restarting (a try
// to get a lost session back), of reason reconnect up again, with the
// network in place as it is. Without one,
// openconnect's own report of an established session on standard output
// says up (the server's banner and messages come on standard error).
// Failures are classify_openconnect_error's for the configured gateway
// `server`; an authentication failure replaces any seen before it, which
// may have been a banner.
class OpenConnectJudge final : public LineJudge {
public:
    explicit OpenConnectJudge(ServerName server, std::optional<std::string> script_mark = std::nullopt,
                              std::optional<std::string> device = std::nullopt, SplitPlan plan = {});
    using LineJudge::judge;
    Verdict judge(std::string_view line, OutputStream stream) override;
    TunnelUp tunnel() const override { return tunnel_; }

private:
    // What a hand-over of our script's says, by its reason.
    Verdict handed_over(HandOverEnd ended);

    ServerName server_;
    bool scripted_ = false;
    // The connect's hand-over has said up.
    bool was_up_ = false;
    SplitPlan plan_;
    TunnelUp tunnel_;
};

}  // namespace qirv::vpn::in_process
