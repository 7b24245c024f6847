#pragma once
// What an external VPN program (openvpn, openconnect with vpnc-script)
// changes in the system, and putting it back however the program ended: by
// itself, killed at the end of its grace, crashed, or with the daemon.
//
// Linux: the routing tables are listed before the program starts. openvpn
// reports each route it adds or deletes in a line of its own; for vpnc-script
// our script reports the destinations it is about to route around the tunnel
// (the gateway, the excluded networks). When the program has ended, what it
// added and is still there goes, and a route of the tables before the start
// that it took away comes back; resolv.conf is put back when vpnc-script's
// copy is still in place. A route that another program added meanwhile
// stays. Until then the undo is kept in the crash record, so a start after a
// crash puts it back too.
// Windows: nothing is tracked yet.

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

// A route as `ip -j route show` lists it, or as a program names it (then
// what it leaves out is empty: any value matches).
struct SystemRoute {
    bool v6 = false;
    std::string type;      // "blackhole", ...; empty: unicast
    std::string dst;       // "default", "10.0.0.0/8", "198.51.100.9" (a host)
    std::string gateway;   // empty: none
    std::string dev;       // empty: none (listed), any (named)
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

// A route named by its destination alone ("10.77.0.2", "198.51.100.0/24",
// "2001:db8::/32"): any gateway, device and table; nothing for other text.
std::optional<SystemRoute> route_to(std::string_view destination);

// Whether a listed route is the one `named` names (a host as /32 or /128,
// 0/0 as default; what `named` leaves empty matches anything).
bool route_names(const SystemRoute& listed, const SystemRoute& named);

// Lines of an `ip -force -batch -` of one family: deleting a route as exactly
// as it is known, and adding a listed one back as it was.
std::string route_delete_line(const SystemRoute& route);
std::string route_add_line(const SystemRoute& route);

// The batch's command: `ip -4|-6 -force -batch -`.
RecordedCommand route_batch(bool v6, std::string lines);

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
    };

    // Lists the tables (and reads resolv.conf) before the program starts,
    // and records what puts it back for a crash.
    static std::shared_ptr<ProgramChanges> begin(Setup setup, SystemSteps steps);

    // From the program's own lines. A burst of route lines is recorded for
    // a crash at most every RECORD_INTERVAL, and whole at `settle`.
    void route_line(const RouteLine& line);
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

// Whether this system's programs' changes are tracked (Linux).
bool program_changes_tracked();

}  // namespace qirv::vpn::in_process
