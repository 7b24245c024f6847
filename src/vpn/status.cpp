/*
 * Writes a VpnStatus as compact JSON and reads one back. The reader passes kStatusShape to the
 * shared record reader, whose callback gets a member's index and value and stores the value in a
 * local status. State names go both ways through one table, so writer and reader agree on them.
 */
#include "vpn/status.h"

#include "vpn/record_reader.h"

namespace qirv::vpn {
namespace {

// Indexed by the numeric value of ConnectionState, so the order must follow the enumerators:
// Connected is 2 and gives "connected". A new state needs its name at the same position, or
// json_name reads the wrong entry or past the end.
const std::vector<std::string_view> kStateNames{"disconnected", "connecting", "connected", "disconnecting", "error"};

// A name's position here is the index read_vpn_status switches on, so moving a name means
// renumbering the cases. The two false flags fall on the members that are optional in VpnStatus.
constexpr detail::RecordShape<6> kStatusShape{
    "VpnStatus",
    {"state", "bytesRx", "bytesTx", "connectedSinceMs", "error", "killSwitch"},
    {true, true, true, false, false, true},
    6,
    detail::Surplus::fewer_elements_in_array};

}  // namespace

std::string_view json_name(ConnectionState state) {
    return kStateNames[static_cast<std::size_t>(state)];
}

void write_json(json::Writer& w, const VpnStatus& status) {
    w.begin_object()
        .member("state", json_name(status.state))
        .member("bytesRx", status.bytes_rx)
        .member("bytesTx", status.bytes_tx)
        .member("connectedSinceMs", status.connected_since_ms)
        .member("error", status.error)
        .member("killSwitch", status.kill_switch)
        .end_object();
}

std::string vpn_status_to_json(const VpnStatus& status) {
    std::string out;
    json::Writer w(out);
    write_json(w, status);
    return out;
}

json::Read<ConnectionState> read_connection_state(const json::Value& v, json::Source source) {
    // The reverse of json_name: the index found in the table is cast straight to the enum, so
    // "error" at 4 becomes ConnectionState::Error.
    QIRV_TRY(std::size_t k, json::read_unit_variant(v, kStateNames, source));
    return static_cast<ConnectionState>(k);
}

json::Read<VpnStatus> read_vpn_status(const json::Value& v, json::Source source) {
    VpnStatus status;
    QIRV_TRY_VOID(
        detail::read_record(v, kStatusShape, source, [&](std::size_t k, const json::Value& f) -> Result<void> {
            switch (k) {
            case 0: {
                QIRV_TRY(status.state, read_connection_state(f, source));
                break;
            }
            case 1: {
                QIRV_TRY(status.bytes_rx, json::read_u64(f));
                break;
            }
            case 2: {
                QIRV_TRY(status.bytes_tx, json::read_u64(f));
                break;
            }
            case 3: {
                QIRV_TRY(status.connected_since_ms, json::read_option(f, json::read_u64));
                break;
            }
            case 4: {
                QIRV_TRY(status.error, json::read_option(f, json::read_string));
                break;
            }
            // Index 5, killSwitch. A seventh member would land here too unless it gets a case of
            // its own.
            default: {
                QIRV_TRY(status.kill_switch, json::read_bool(f));
                break;
            }
            }
            return ok();
        }));
    return status;
}

}  // namespace qirv::vpn
