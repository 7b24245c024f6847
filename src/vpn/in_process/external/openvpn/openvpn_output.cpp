/*
 * Turns openvpn's output into verdicts, one line at a time: up, restarting, failure or nothing.
 * judge() first sets aside the route-up script's lines, then strips the time stamp and matches
 * openvpn's own text. State is carried between lines: a finished hand-over waits in handed_ for
 * the next up line, and the restart flags decide whether an up may come without one. Lines must
 * therefore be judged in the order they were printed.
 */
#include "vpn/in_process/external/openvpn/openvpn_output.h"

#include "core/log.h"
#include "text/ascii.h"
#include "vpn/in_process/external/failure_texts.h"

#include <fmt/format.h>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::openvpn"};

// Whether one of openvpn's own lines says it restarts ("SIGUSR1[soft,
// ping-restart] received, process restarting"; SIGHUP alike).
bool openvpn_restarts(std::string_view own) {
    return (own.starts_with("SIGUSR1[") || own.starts_with("SIGHUP[")) && own.ends_with("] received, process restarting");
}

}  // namespace

std::string_view openvpn_own_text(std::string_view line) {
    // "YYYY-MM-DD HH:MM:SS "
    constexpr std::string_view shape = "0000-00-00 00:00:00 ";
    if (line.size() < shape.size()) return line;
    // A 0 in the shape stands for any digit; every other character must match exactly. One misfit
    // returns the line uncut.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        const bool fits = shape[i] == '0' ? (c >= '0' && c <= '9') : c == shape[i];
        if (!fits) return line;
    }
    return line.substr(shape.size());
}

// The first "ifconfig" option of exactly three words with an IPv4 address wins; others are passed
// over.
std::optional<text::IpAddress> pushed_ifconfig_address(std::string_view line) {
    for (const auto& option : push_reply_options(line)) {
        auto words = openvpn_option_words(option);
        if (words && words->size() == 3 && (*words)[0] == "ifconfig") {
            auto ip = text::parse_ip((*words)[1]);
            if (ip && ip->is_v4()) return *ip;
        }
    }
    return std::nullopt;
}

// The base class is initialised first, so it copies the mark before hand_over is moved into its
// member.
OpenVpnJudge::OpenVpnJudge(std::optional<std::string> device, std::shared_ptr<ProgramChanges> changes,
                           std::optional<OpenVpnHandOver> hand_over, std::vector<Remote> remotes)
    : LineJudge(hand_over ? std::optional<std::string>(hand_over->mark) : std::nullopt),
      changes_(std::move(changes)),
      remotes_(std::move(remotes)),
      hand_over_(std::move(hand_over)) {
    tunnel_.device = std::move(device);
}

// Dereferences hand_over_, so it may run only in a judge built with one.
Result<HandedNetwork> OpenVpnJudge::read_hand_over(HandOverEnd end) const {
    QIRV_TRY(auto values, usable_values(std::move(end), "openvpn"));
    const bool pushed = push_.redirects_v4(hand_over_->redirect_gateway, hand_over_->route_nopull);
    QIRV_TRY(auto network, openvpn_handed_network(values, tunnel_.device.value_or(""), pushed, hand_over_->plan));
    logger.info("VPN(ovpn): openvpn handed over {} route(s) into the tunnel, {} around it, {} DNS server(s){}",
                network.into_tunnel.size(), network.around_tunnel.size(), network.dns.size(),
                network.all_v4 ? ", all of IPv4 into the tunnel" : "");
    return network;
}

std::string OpenVpnJudge::unresolved(std::string_view rest) const {
    // "<host>:<port> (<reason>)[ (<advice>)]": the host, when it is one of
    // the profile's, is named as the profile writes it.
    const auto open = rest.find(" (");
    const auto host_port = rest.substr(0, open);
    // The last colon splits off the port: "vpn.example.com:1194 (reason)" gives "vpn.example.com".
    // A host that matches no remote is not repeated in the failure.
    const auto colon = host_port.rfind(':');
    if (open != std::string_view::npos && colon != std::string_view::npos) {
        const auto host = host_port.substr(0, colon);
        for (const auto& remote : remotes_)
            if (text::equals_ignoring_ascii_case(remote.host, host)) return could_not_resolve(remote.host);
    }
    return "could not resolve the server's name";
}

LineJudge::Verdict OpenVpnJudge::judge(std::string_view line, OutputStream stream) {
    Verdict v;
    // Our script's lines: nothing else reads them. openvpn runs it at each
    // set-up of its tunnel, before it says so.
    std::optional<HandOverEnd> ended;
    if (script_line(line, stream, ended)) {
        // An error is kept too, so that the next up line reports why the network cannot be used.
        if (ended) handed_ = read_hand_over(std::move(*ended));
        return v;
    }
    const std::string_view own = openvpn_own_text(line);
    if (auto ip = pushed_ifconfig_address(own)) tunnel_.address = *ip;
    if (hand_over_) push_.take(own);
    if (changes_)
        if (auto route = parse_openvpn_windows_route_line(own)) changes_->route_line(*route);
    constexpr std::string_view unresolved_head = "RESOLVE: Cannot resolve host address: ";
    if (openvpn_restarts(own)) {
        // What a hand-over or a push gave before it is not what the next up
        // brings.
        push_.restart();
        v.restarting = true;
        handed_.reset();
        // Before the first up there is no network to keep, so a "Preserving" line then does not
        // excuse a missing hand-over.
        restarted_ = was_up_;
        kept_device_ = false;
    } else if (restarted_ && tunnel_.device && own == "Preserving previous TUN/TAP instance: " + *tunnel_.device) {
        kept_device_ = true;
    } else if (own.starts_with("NOTE: Pulled options changed on restart") ||
               (own.starts_with("TUN/TAP device ") && own.ends_with(" opened"))) {
        // openvpn says it keeps the device before it finds that the options
        // changed, then opens it anew.
        kept_device_ = false;
    }
    if (own == "Initialization Sequence Completed" || own == "Initialization Sequence Completed With Errors") {
        // Its routes are all in place: the record of them is made whole.
        if (changes_) changes_->record_all();
        // Only an up that kept its device and got no new hand-over leaves v.handed empty; any
        // other up without one carries an error.
        if (hand_over_ && (handed_ || !kept_device_)) {
            if (!handed_) handed_ = err("openvpn reported the tunnel up without handing over its network");
            v.handed = std::move(*handed_);
            handed_.reset();
        }
        was_up_ = true;
        restarted_ = kept_device_ = false;
        v.up = true;
    } else if (own == "AUTH: Received control message: AUTH_FAILED" ||
               own.starts_with("AUTH: Received control message: AUTH_FAILED,") ||
               own.starts_with("SIGTERM[soft,auth-failure] received") ||
               own.starts_with("SIGUSR1[soft,auth-failure] received")) {
        // The form with a comma may carry the server's own words; the verdict holds the fixed text
        // alone.
        v.failure = std::string(AUTHENTICATION_FAILED);
        v.replaces = true;
    } else if (own.starts_with(unresolved_head)) {
        v.failure = unresolved(own.substr(unresolved_head.size()));
    } else if (own.starts_with("TLS Error: ")) {
        v.failure = std::string(TLS_HANDSHAKE_FAILED);
    } else if (own == "Exiting due to fatal error") {
        v.failure = "openvpn stopped on a fatal error";
    }
    return v;
}

}  // namespace qirv::vpn::in_process
