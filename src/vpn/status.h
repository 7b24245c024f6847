#pragma once
// What a backend reports about its tunnel, as the user interface polls it and
// as the daemon sends it over the pipe.

#include "json/read.h"
#include "json/value.h"
#include "json/writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn {

enum class ConnectionState { Disconnected, Connecting, Connected, Disconnecting, Error };

// JSON string of a state: "disconnected", "connecting", ...
std::string_view json_name(ConnectionState state);

struct VpnStatus {
    ConnectionState state = ConnectionState::Disconnected;
    std::uint64_t bytes_rx = 0;
    std::uint64_t bytes_tx = 0;
    std::optional<std::uint64_t> connected_since_ms;  // since 1970-01-01 00:00 UTC
    std::optional<std::string> error;                 // text of the last failure
    bool kill_switch = false;                         // the setting, not whether a lockdown is in force
    friend bool operator==(const VpnStatus&, const VpnStatus&) = default;
};

// Compact JSON text with every member, absent ones as null:
// {"state":..,"bytesRx":..,"bytesTx":..,"connectedSinceMs":..,"error":..,"killSwitch":..}
void write_json(json::Writer& w, const VpnStatus& status);
std::string vpn_status_to_json(const VpnStatus& status);

// Reads a status from a pipe message's tree; the plain description on failure.
json::Read<VpnStatus> read_vpn_status(const json::Value& v, json::Source source = json::Source::text);
json::Read<ConnectionState> read_connection_state(const json::Value& v, json::Source source);

}  // namespace qirv::vpn
