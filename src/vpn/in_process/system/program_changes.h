#pragma once
// What openvpn changes in the routing tables on Windows, where it sets its
// routes itself, and putting it back however it ended: by itself, killed at
// the end of its grace, crashed, or with the daemon.
//
// The IPv4 table is listed (`route print -4`) before openvpn starts. openvpn
// prints each route command it carries out (route.exe, netsh.exe for IPv6),
// whether it then runs it or calls the IP helper. When it has ended, what it
// added and is still there goes (route.exe delete, netsh delete), and a route
// of the table before the start that it deleted comes back. A route another
// program added meanwhile stays. Until then the undo is kept in the crash
// record, so a start after a crash puts it back too. IPv6 is not listed:
// openvpn's IPv6 routes go on its own new adapter, or are the host route to
// its server, neither of which was there before; one gone with the adapter
// only makes netsh's delete fail.
//
// The functions are plain text in and out, tested on Linux against canned
// outputs.

#include "core/result.h"
#include "text/ip.h"
#include "text/ip_prefix.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/in_process/system/undo.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qirv::vpn::in_process {

// The interface a route goes through: its address (IPv4, listed) or index
// (IPv6, named); none: any.
using RouteInterface = std::variant<std::monostate, text::IpAddress, std::uint32_t>;

// A route as `route print` lists it, or as openvpn names it (then what it
// leaves out is none: any value matches).
struct SystemRoute {
    // As named, host bits kept; a host is /32 or /128, the default route
    // 0.0.0.0/0 or ::/0.
    text::IpAddressWithLength dst;
    std::optional<text::IpAddress> gateway;  // none: on-link
    RouteInterface dev;
    std::optional<std::uint32_t> metric;
    bool v6() const { return dst.is_v6(); }
    friend bool operator==(const SystemRoute&, const SystemRoute&) = default;
};

// One of openvpn's route command lines, read by its whole form: whether it
// adds, and the route as named.
struct RouteLine {
    bool added = false;
    SystemRoute route;
    friend bool operator==(const RouteLine&, const RouteLine&) = default;
};

// The program's path ("C:\WINDOWS\system32\route.exe", any case) followed by
//   ADD <net> MASK <mask> <gateway> [METRIC <n>] [IF <index>]
//   DELETE <net> MASK <mask> <gateway>
// or for netsh.exe
//   interface ipv6 add|delete route <prefix> <index> [<gateway>] store=active
// An IPv4 route is named by destination and gateway only: route print lists
// neither the route's own metric nor the interface's index.
std::optional<RouteLine> parse_openvpn_windows_route_line(std::string_view line);

// The IPv4 routes of `route print -4`: the active routes' rows, which begin
// with destination and netmask and end with the interface's address and the
// metric, the gateway or on-link (in the system's language) between them.
// A persistent route's row has no interface column and is no active route.
// No row at all is no listing.
Result<std::vector<SystemRoute>> parse_route_print(std::string_view text);

// Whether a listed route is the one `named` names (what `named` leaves out
// matches anything); a gateway
// that is the interface's own address names the on-link route.
bool windows_route_names(const SystemRoute& listed, const SystemRoute& named);

// `route delete <net> MASK <mask> <gateway>` (on-link: the interface's
// address), IPv6 `netsh interface ipv6 delete route <prefix> <index>
// [<gateway>] store=active`; and adding one back as listed.
RecordedCommand windows_route_delete(const SystemRoute& route);
RecordedCommand windows_route_add(const SystemRoute& route);

class ProgramChanges {
public:
    // Lists the table before openvpn starts, and records what puts it back
    // for a crash. `tag` names the program in the log ("ovpn").
    static std::shared_ptr<ProgramChanges> begin(std::string tag, SystemAccess access);

    // From openvpn's own lines. A burst of route lines is recorded for a
    // crash at most every RECORD_INTERVAL, and whole at `record_all`.
    void route_line(const RouteLine& line);
    // Records what the lines so far said (the tunnel is up).
    void record_all();
    static constexpr auto RECORD_INTERVAL = std::chrono::milliseconds(250);

    // Puts back what openvpn left, once; it must have ended.
    void put_back();
    // put_back as an undo action.
    static UndoAction undo(std::shared_ptr<ProgramChanges> changes);

    // What a crash would put back now (for tests).
    std::optional<RecordEntry> recorded() const;

private:
    ProgramChanges(std::string tag, SystemAccess access) : tag_(std::move(tag)), access_(std::move(access)) {}
    std::vector<SystemRoute> list(bool& ok) const;
    bool was_there(const SystemRoute& named) const;
    RecordEntry entry_locked() const;
    void save_locked();

    const std::string tag_;
    const SystemAccess access_;
    mutable std::mutex mu_;
    bool listed_ = false;  // the table before the start is known
    std::vector<SystemRoute> before_;
    std::vector<SystemRoute> added_;    // as openvpn named them
    std::vector<SystemRoute> removed_;  // routes of before_ openvpn deleted
    std::optional<CrashRecord::Id> record_id_;
    std::chrono::steady_clock::time_point saved_at_{};
    bool unsaved_ = false;
    bool done_ = false;
};

}  // namespace qirv::vpn::in_process
