#include "vpn/in_process/external/openconnect/openconnect_output.h"

#include "text/decimal.h"
#include "vpn/in_process/external/failure_texts.h"

#include <algorithm>

namespace qirv::vpn::in_process {

namespace {

// openconnect's words for a login that did not complete.
bool refused_login(std::string_view line) {
    return line == "Failed to complete authentication" || line == "Cookie was rejected by server; exiting.";
}

bool host_text(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
}

// A system's error text ("Connection refused", "Name or service not known").
bool reason_text(std::string_view s) {
    if (s.empty() || s.size() > 128 || !((s.front() >= 'A' && s.front() <= 'Z') || (s.front() >= 'a' && s.front() <= 'z')))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
               c == '\'' || c == '(' || c == ')' || c == '-' || c == '.';
    });
}

// "<head><host><tail>": the host in between, when it is one.
bool host_between(std::string_view line, std::string_view head, std::string_view tail) {
    if (!line.starts_with(head) || !line.ends_with(tail) || line.size() < head.size() + tail.size()) return false;
    return host_text(line.substr(head.size(), line.size() - head.size() - tail.size()));
}

// "<address>," at the start of `rest`: the address.
std::optional<text::IpAddress> address_then_comma(std::string_view rest) {
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto ip = text::parse_ip(rest.substr(0, comma));
    if (!ip) return std::nullopt;
    return *ip;
}

}  // namespace

std::optional<text::IpAddress> openconnect_address(std::string_view line) {
    if (line.starts_with("Configured as ")) {
        auto ip = address_then_comma(line.substr(14));
        if (ip && line.substr(14).find(", with SSL") != std::string_view::npos) return ip;
        return std::nullopt;
    }
    if (!line.starts_with("Connected ")) return std::nullopt;
    // "Connected as 10.0.0.2, using SSL" or "Connected tun0 as 10.0.0.2, using SSL"
    auto rest = line.substr(10);
    if (!rest.starts_with("as ")) {
        const auto blank = rest.find(' ');
        if (blank == std::string_view::npos || !host_text(rest.substr(0, blank))) return std::nullopt;
        rest = rest.substr(blank + 1);
        if (!rest.starts_with("as ")) return std::nullopt;
    }
    rest = rest.substr(3);
    auto ip = address_then_comma(rest);
    if (!ip || rest.find(", using ") == std::string_view::npos) return std::nullopt;
    return ip;
}

bool is_openconnect_connected(std::string_view line) {
    if (openconnect_address(line)) return true;
    return line.starts_with("Established DTLS connection (using ") || line == "Established EAP-TTLS session" ||
           line == "ESP session established with server";
}

std::optional<std::string> openconnect_connect_failure(std::string_view line, const ServerName& server) {
    // "Failed to connect to <address>:<port>: <reason>", for each address
    if (!line.starts_with("Failed to connect to ")) return std::nullopt;
    const auto rest = line.substr(21);
    const auto sep = rest.find(": ");
    const auto port_colon = sep == std::string_view::npos || sep == 0 ? std::string_view::npos
                                                                      : rest.rfind(':', sep - 1);
    if (sep == std::string_view::npos || port_colon == std::string_view::npos || port_colon == 0)
        return std::nullopt;
    const auto port = rest.substr(port_colon + 1, sep - port_colon - 1);
    const auto reason = rest.substr(sep + 2);
    if (!host_text(rest.substr(0, port_colon)) || !text::parse_u16_decimal(port) || !reason_text(reason))
        return std::nullopt;
    return could_not_connect(server, connect_failure_reason(reason));
}

std::optional<std::string> classify_openconnect_error(std::string_view line, const ServerName& server) {
    if (refused_login(line)) return std::string(AUTHENTICATION_FAILED);
    // "getaddrinfo failed for host '<host>': <reason>"
    if (line.starts_with("getaddrinfo failed for host '")) {
        const auto rest = line.substr(29);
        const auto quote = rest.find("': ");
        if (quote != std::string_view::npos && host_text(rest.substr(0, quote)) && reason_text(rest.substr(quote + 3)))
            return could_not_resolve(server.host);
    }
    if (host_between(line, "Failed to connect to host ", "") ||
        host_between(line, "Failed to open HTTPS connection to ", ""))
        return could_not_connect(server, std::nullopt);
    if (auto unreached = openconnect_connect_failure(line, server)) return unreached;
    if (line.starts_with("Unknown VPN protocol '") && line.ends_with('\'') && line.size() > 23) {
        const auto name = line.substr(22, line.size() - 23);
        if (std::all_of(name.begin(), name.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
            return std::string("unknown VPN protocol");
    }
    if (line == "Error establishing F5 connection" || line == "Error establishing Fortinet connection")
        return std::string("could not establish the VPN session");
    return std::nullopt;
}

OpenConnectJudge::OpenConnectJudge(ServerName server, std::optional<std::string> script_mark,
                                   std::optional<std::string> device, SplitPlan plan)
    : LineJudge(script_mark), server_(std::move(server)), scripted_(script_mark.has_value()), plan_(std::move(plan)) {
    tunnel_.device = std::move(device);
}

LineJudge::Verdict OpenConnectJudge::handed_over(HandOverEnd ended) {
    Verdict v;
    const auto reason = handed_value(ended.values, "reason");
    if (reason == "attempt-reconnect" || reason == "reconnect") {
        // A session lost after the up: connecting from the first try until
        // it is back. openconnect keeps its device and address (it ends when
        // the server gives another), so the network set up on the device at
        // the connect is still in place.
        if (!was_up_) return v;
        v.restarting = reason == "attempt-reconnect";
        v.up = !v.restarting;
        return v;
    }
    auto values = usable_values(std::move(ended), "openconnect");
    Result<HandedNetwork> network = values ? openconnect_handed_network(*values, tunnel_.device.value_or(""), plan_)
                                           : Result<HandedNetwork>(std::move(values).error());
    if (network && network->address4) tunnel_.address = network->address4->address;
    v.handed = std::move(network);
    v.up = was_up_ = true;
    return v;
}

LineJudge::Verdict OpenConnectJudge::judge(std::string_view line, OutputStream stream) {
    Verdict v;
    // The script's lines are the hand-over and nothing else; each ends at
    // its end line.
    std::optional<HandOverEnd> ended;
    if (script_line(line, stream, ended)) return ended ? handed_over(std::move(*ended)) : v;
    if (!scripted_ && stream == OutputStream::Out && is_openconnect_connected(line)) {
        if (auto ip = openconnect_address(line); ip && !tunnel_.address) tunnel_.address = *ip;
        v.up = true;
        return v;
    }
    v.failure = classify_openconnect_error(line, server_);
    // A banner may read like a failure of openconnect's; a login refused
    // after it is what happened.
    v.replaces = refused_login(line);
    return v;
}

}  // namespace qirv::vpn::in_process
