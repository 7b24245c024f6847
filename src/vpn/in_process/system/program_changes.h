#pragma once
// What an external VPN program (openvpn, openconnect with vpnc-script)
// changes in the system, and putting it back however the program ended: by
// itself, killed at the end of its grace, crashed, or with the daemon.
//
// The routing tables are listed before the program starts. openvpn reports
// each route it adds or deletes in a line of its own; for vpnc-script our
// script reports the destinations it is about to route around the tunnel
// (the gateway, the excluded networks). When the program has ended, what it
// added and is still there goes, and a route of the tables before the start
// that it took away comes back. A route that another program added meanwhile
// stays. Until then the undo is kept in the crash record, so a start after a
// crash puts it back too. How the tables are listed and changed is the
// system's dialect (RouteDialect):
// Linux: `ip -j route show table all` lists every table of both families;
// openvpn's lines are "net_route_v4_add: ..."; `ip -force -batch -` changes
// them. resolv.conf is put back when vpnc-script's copy is still in place.
// Windows: `route print -4` lists IPv4; openvpn's lines are the route.exe and
// netsh.exe commands it prints (whether it then runs them or calls the IP
// helper); route.exe deletes and adds back, netsh deletes IPv6. openconnect's
// vpnc-script-win.js is not ours to run, so nothing of it is tracked there
// (our script, restore_default, resolv_conf and script_state_dir are Linux's).

#include "core/result.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/in_process/system/undo.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// The mark vpnc-script puts on the resolv.conf it writes.
inline constexpr std::string_view VPNC_RESOLV_MARK = "#@VPNC_GENERATED@";

// A route as `ip -j route show` or `route print` lists it, or as a program
// names it (then what it leaves out is empty: any value matches).
struct SystemRoute {
    bool v6 = false;
    std::string type;      // "blackhole", ...; empty: unicast
    std::string dst;       // "default", "10.0.0.0/8", "198.51.100.9" (a host)
    std::string gateway;   // empty: none (Windows: on-link)
    // empty: none (listed), any (named). Windows: the interface's address
    // (IPv4, listed) or index (IPv6, named).
    std::string dev;
    std::string table;     // "main", "local", "100"
    std::string protocol;  // "kernel", "76"; empty: boot
    std::optional<std::uint32_t> metric;
    std::string scope;     // empty: universe (or not named)
    std::string prefsrc;
    friend bool operator==(const SystemRoute&, const SystemRoute&) = default;
};

// The routes in the output of `ip -j [-6] route show table all`.
Result<std::vector<SystemRoute>> parse_ip_routes(std::string_view json, bool v6);

// One of openvpn's own route lines ("net_route_v4_add: 198.51.100.9/32 via
// 10.77.0.9 dev [NULL] table 0 metric -1", "net_route_v6_del: ..."), read by
// its whole form: whether it adds, and the route as named.
struct RouteLine {
    bool added = false;
    SystemRoute route;
    friend bool operator==(const RouteLine&, const RouteLine&) = default;
};
std::optional<RouteLine> parse_openvpn_route_line(std::string_view line);

// openvpn's route command lines on Windows, read by their whole form: the
// program's path ("C:\WINDOWS\system32\route.exe", any case) followed by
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

// A route named by its destination alone ("10.77.0.2", "198.51.100.0/24",
// "2001:db8::/32"): any gateway, device and table; nothing for other text.
std::optional<SystemRoute> route_to(std::string_view destination);

// Whether a listed route is the one `named` names (a host as /32 or /128,
// 0/0 as default; what `named` leaves empty matches anything).
bool route_names(const SystemRoute& listed, const SystemRoute& named);
// The same, and on Windows a gateway that is the interface's own address
// names the on-link route there.
bool windows_route_names(const SystemRoute& listed, const SystemRoute& named);

// Lines of an `ip -force -batch -` of one family: deleting a route as exactly
// as it is known, and adding a listed one back as it was.
std::string route_delete_line(const SystemRoute& route);
std::string route_add_line(const SystemRoute& route);

// The batch's command: `ip -4|-6 -force -batch -`.
RecordedCommand route_batch(bool v6, std::string lines);

// Windows: `route delete <net> MASK <mask> <gateway>` (on-link: the
// interface's address), IPv6 `netsh interface ipv6 delete route <prefix>
// <index> [<gateway>] store=active`; and adding one back as listed.
RecordedCommand windows_route_delete(const SystemRoute& route);
RecordedCommand windows_route_add(const SystemRoute& route);

// How a system lists its routing tables and changes them: the part of
// ProgramChanges that is not the same on Linux and Windows.
class RouteDialect {
public:
    virtual ~RouteDialect() = default;
    // The command that lists one family's routes; none when the family is
    // not listed (what the program added of it then goes as it named it).
    virtual std::optional<RecordedCommand> list_command(bool v6) const = 0;
    virtual Result<std::vector<SystemRoute>> parse_list(std::string_view output, bool v6) const = 0;
    // openvpn's own line that adds or deletes a route.
    virtual std::optional<RouteLine> openvpn_route_line(std::string_view line) const = 0;
    virtual bool names(const SystemRoute& listed, const SystemRoute& named) const = 0;
    // The commands of one family that delete `gone` (as listed or as named)
    // and then add `back` as listed; none when both are empty.
    virtual std::vector<RecordedCommand> changes(bool v6, const std::vector<SystemRoute>& gone,
                                                 const std::vector<SystemRoute>& back) const = 0;
};

const RouteDialect& linux_route_dialect();
const RouteDialect& windows_route_dialect();
// This system's.
const RouteDialect& system_route_dialect();

// The parts of resolv.conf handling that need no file.
// Whether `now` is the program's own copy, to be replaced by `original`.
bool resolv_conf_left_by_program(std::string_view now, std::string_view original);

class ProgramChanges {
public:
    struct Setup {
        std::string tag;                     // "ovpn", "occ"
        bool routes_by_lines = false;        // the program reports its routes (route_line)
        // vpnc-script replaces the default route and puts it back itself,
        // which it cannot once killed.
        bool restore_default = false;
        std::optional<std::filesystem::path> resolv_conf;  // vpnc-script rewrites it
        // vpnc-script's own state files, "<folder>/<name>.<program pid>".
        std::optional<std::filesystem::path> script_state_dir;
        // How the tables are listed and changed (tests choose another system's).
        const RouteDialect* dialect = &system_route_dialect();
    };

    // Lists the tables (and reads resolv.conf) before the program starts,
    // and records what puts it back for a crash.
    static std::shared_ptr<ProgramChanges> begin(Setup setup, SystemSteps steps);

    // From the program's own lines. A burst of route lines is recorded for
    // a crash at most every RECORD_INTERVAL, and whole at `settle`.
    void route_line(const RouteLine& line);
    // A line of openvpn's own: its route, if it names one in this dialect.
    std::optional<RouteLine> read_route_line(std::string_view line) const;
    void program_started(std::uint32_t pid);
    // Records what the lines so far said (the tunnel is up).
    void settle();
    static constexpr auto RECORD_INTERVAL = std::chrono::milliseconds(250);

    // Puts back what the program left, once; the program must have ended.
    void put_back();
    // put_back as an undo action.
    static UndoAction undo(std::shared_ptr<ProgramChanges> changes);

    // What a crash would put back now (for tests).
    std::optional<RecordEntry> recorded() const;

private:
    ProgramChanges(Setup setup, SystemSteps steps) : setup_(std::move(setup)), steps_(std::move(steps)) {}
    std::vector<SystemRoute> list(bool v6, bool& ok) const;
    bool was_there(const SystemRoute& named) const;
    // Whether anything of the program's is tracked at all.
    bool tracks() const;
    RecordEntry entry_locked() const;
    void save_locked();

    const Setup setup_;
    const SystemSteps steps_;
    mutable std::mutex mu_;
    bool listed_ = false;  // the tables before the start are known
    std::vector<SystemRoute> before_;
    std::optional<std::string> resolv_before_;
    std::vector<SystemRoute> added_;    // as the program named them
    std::vector<SystemRoute> removed_;  // routes of before_ the program deleted
    std::optional<std::uint32_t> pid_;
    std::optional<CrashRecord::Id> record_id_;
    std::chrono::steady_clock::time_point saved_at_{};
    bool unsaved_ = false;
    bool done_ = false;
};

}  // namespace qirv::vpn::in_process
