/*
 * Turns a failed connect into a text for the user in which no wording of the program's own
 * appears. A system's error text is only a key into a fixed table, and what comes back is the
 * table's reason. That reason, or none, can then go behind the server's host and port.
 */
#include "vpn/in_process/external/failure_texts.h"

#include "text/ip.h"

#include <fmt/format.h>

namespace qirv::vpn::in_process {
namespace {

// Texts as the systems the programs run on print them.
struct SystemReason {
    std::string_view text;
    std::string_view reason;
};
// Several texts may share a reason. No text occurs twice and each is compared whole, so the order
// of the rows does not matter.
constexpr SystemReason SYSTEM_REASONS[] = {
    // strerror (glibc)
    {"Connection refused", "connection refused"},
    {"No route to host", "no route to host"},
    {"Network is unreachable", "network unreachable"},
    {"Connection timed out", "timed out"},
    {"Connection reset by peer", "connection reset"},
    {"Host is down", "host is down"},
    {"Operation not permitted", "not permitted"},
    {"Permission denied", "not permitted"},
    // gai_strerror (glibc)
    {"Name or service not known", "name not found"},
    {"No address associated with hostname", "name not found"},
    {"Temporary failure in name resolution", "name lookup failed"},
    // Windows' socket errors
    {"No connection could be made because the target machine actively refused it.", "connection refused"},
    {"A socket operation was attempted to an unreachable host.", "no route to host"},
    {"A socket operation was attempted to an unreachable network.", "network unreachable"},
    {"A connection attempt failed because the connected party did not properly respond after a period of time, "
     "or established connection failed because connected host has failed to respond.",
     "timed out"},
    {"An existing connection was forcibly closed by the remote host.", "connection reset"},
    {"No such host is known.", "name not found"},
};

}  // namespace

std::optional<std::string_view> connect_failure_reason(std::string_view system_text) {
    // "Connection refused" is found, but the same words with anything before or after them are
    // not. The view returned points at the table's constant, so it outlives the argument.
    for (const auto& known : SYSTEM_REASONS)
        if (system_text == known.text) return known.reason;
    return std::nullopt;
}

std::string could_not_connect(const ServerName& server, std::optional<std::string_view> reason) {
    auto ip = text::parse_ip(server.host);
    // The brackets keep the port apart from the address's own colons: 2001:db8::1 with port 443
    // gives "[2001:db8::1]:443". An IPv4 address or a host name stays as it is.
    const std::string host = ip && ip->is_v6() ? "[" + server.host + "]" : server.host;
    if (!reason) return fmt::format("could not connect to {}:{}", host, server.port);
    return fmt::format("could not connect to {}:{}: {}", host, server.port, *reason);
}

}  // namespace qirv::vpn::in_process
