#pragma once
// What the engine has changed in the system and not yet put back, kept on
// disk so that a later run can put it back after a crash: each entry is
// written before its change is made and removed once its undo has run.
//
// The file lives in the daemon's root-only state folder and is locked while
// its owner runs; a run that finds it unlocked replays what it holds
// (recover_after_crash). Until then, and in tests, the record is kept in
// memory only.

#include "core/result.h"
#include "platform/files.h"
#include "vpn/in_process/system/system_command.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::vpn::in_process {

class KillSwitch;

// One system program run that puts a change back.
struct RecordedCommand {
    std::string program;  // bare name: ip, nft, route, netsh
    std::vector<std::string> args;
    std::optional<std::string> input;  // standard input
    // Fails harmlessly when there is nothing left to undo (a rule already
    // gone): its exit code says nothing about what is still in force.
    bool may_fail = false;
    friend bool operator==(const RecordedCommand&, const RecordedCommand&) = default;
};

inline constexpr std::string_view RECORD_ROUTES = "routes";
inline constexpr std::string_view RECORD_DNS = "dns";
inline constexpr std::string_view RECORD_LOCKDOWN = "lockdown";

struct RecordEntry {
    std::string kind;
    std::vector<RecordedCommand> commands;  // run in order
    // A file to put back byte for byte (resolv.conf).
    std::optional<std::string> file;
    std::string file_bytes;
    // A lockdown the engine still wants (the kill switch is on): a replay
    // leaves it in force for the next engine to take over.
    bool keep = false;
    friend bool operator==(const RecordEntry&, const RecordEntry&) = default;
};

// The programs a recorded command may name; anything else in a record is
// refused on reading.
bool recordable_program(std::string_view name);

std::string record_to_json(const std::map<std::uint64_t, RecordEntry>& entries);
Result<std::map<std::uint64_t, RecordEntry>> record_from_json(std::string_view text);

inline constexpr std::string_view RECORD_FILE_NAME = "engine-changes.json";
inline constexpr std::string_view RECORD_LOCK_NAME = "engine-changes.lock";

enum class RecordFailure {
    // Another live process (a daemon, a window program's own engine) has the record.
    held_by_another,
};

class CrashRecord {
public:
    using Id = std::uint64_t;

    // Records an undo before its change is made.
    Id add(RecordEntry entry);
    // Replaces what an entry holds (fewer changes took effect, a lockdown
    // was replaced).
    void update(Id id, RecordEntry entry);
    // Forgets an entry once its undo has run.
    void remove(Id id);
    std::vector<std::pair<Id, RecordEntry>> entries() const;
    // A kept lockdown left by a crashed run, taken over by this run: its id
    // and entry (the entry stays recorded until its lift has run).
    std::optional<std::pair<Id, RecordEntry>> kept_lockdown() const;

    // Backs the record by the file in `dir`, locked for this process. What
    // the file holds (a crashed run's changes) stays recorded, in memory and
    // on disk, until replay_crash_record has undone it entry by entry; how
    // many entries that is. Refused when another live process holds it
    // (RecordFailure::held_by_another).
    Result<std::size_t> attach(const std::filesystem::path& dir);
    bool attached() const;
    // Lets go of the file and its lock (the state folder is to be removed);
    // what is left stays in memory only.
    void detach();

private:
    void save_locked();

    mutable std::mutex mu_;
    std::map<Id, RecordEntry> entries_;
    Id next_ = 1;
    std::optional<std::filesystem::path> file_;
    std::optional<platform::FileLock> lock_;
};

// Runs the undo of every entry in `record` but a kept lockdown, the last
// recorded first, and forgets each only once its undo has run: a replay cut
// short (the process killed) leaves the rest for the next one, and an undo
// run twice does no harm. The kept lockdown stays for this run to take over.
void replay_crash_record(CrashRecord& record, const SystemAccess& access);

// Runs one entry's undo: its commands in order, then the file.
void run_record_entry(const RecordEntry& entry, const SystemAccess& access);

// What a start removes whatever the record says, as a record lost it: on
// Linux every route with our protocol mark, both families, every table; on
// Windows nothing (a route there carries no mark of ours).
std::vector<RecordedCommand> start_up_sweep();

// Takes the system over for this process: attaches `record` to `dir`, replays
// what a crashed run left and runs start_up_sweep. Only the holder of the
// record's lock changes anything; another engine's start is refused.
Result<void> take_over_system(CrashRecord& record, const std::filesystem::path& dir, const SystemAccess& access);

// The process's record, shared by everything the engine changes.
std::shared_ptr<CrashRecord> process_crash_record();

// take_over_system for the process's record and the state folder
// (QIRVVPN_STATE_DIR, else /run/qirvvpnd or ProgramData). Once per process;
// problems are logged and the record stays in memory.
void recover_after_crash();

// ---- the product's removal ----

// What the product's removal runs once the daemon has stopped (qirvvpnd
// --restore-system): every change the record holds is put back, a lockdown
// the kill switch kept for the next start included, and any other lockdown
// of ours is lifted: the machine is left as it was before the product, with
// nothing left in force that would need the product to undo.
struct RemovalSteps {
    // The record the kill switch below writes to.
    std::shared_ptr<CrashRecord> record;
    std::filesystem::path state_dir;
    // Runs the undo commands (access.record: none, they are not recorded again).
    SystemAccess access;
    // Asked once the record is taken over.
    std::function<std::shared_ptr<KillSwitch>()> kill_switch;
    // Ends the VPN programs a daemon left running, once no daemon runs.
    std::function<void()> end_orphans;
    // How long a daemon that is still ending may hold the record.
    std::chrono::milliseconds wait_for_daemon{60'000};
};

// Takes the record over (waiting for a daemon that is still ending to let go
// of it), ends left-over VPN programs, puts back every change and lifts every
// lockdown of ours, then lets go of the record so that the state folder can
// be removed. An error when a daemon still holds the record, or when
// something may still be in force (the record then keeps it).
Result<void> put_system_back_for_removal(const RemovalSteps& steps);

// The same for this system: the process's record in the state folder, the
// system's programs and kill switch.
Result<void> put_system_back_for_removal(std::function<void()> end_orphans);

}  // namespace qirv::vpn::in_process
