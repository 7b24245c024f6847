/*
 * Keeps the list of undo steps for system changes, mirrors it to a JSON file and runs it after a
 * crash or on removal. CrashRecord guards its entries with one mutex and rewrites the whole file
 * on every change once attach has locked a folder; before that it works in memory.
 * take_over_system attaches, replays what was left from newest to oldest, then runs the start-up
 * sweep. Start-up and product removal both go through it, and removal then lifts the lockdowns and
 * detaches. Failed writes and undo commands are logged, not returned.
 */
#include "vpn/in_process/system/crash_record.h"

#include "core/log.h"
#include "platform/process.h"
#include "platform/state_dir.h"
#include "text/base64.h"
#include "vpn/in_process/system/firewall.h"
#include "vpn/in_process/system/system_command.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::crash_record"};

using Json = nlohmann::json;

// Names are compared whole, so "ip" passes and "/sbin/ip" does not. An undo that runs another
// program needs its name added here, or the record holding it will be refused when read back.
constexpr std::array<std::string_view, 4> PROGRAMS = {"ip", "nft", "route", "netsh"};

Result<RecordedCommand> command_from_json(const Json& j) {
    // The contains checks must come before the lookups: operator[] on a const Json object is
    // undefined for a missing key.
    if (!j.is_object() || !j.contains("program") || !j["program"].is_string() || !j.contains("args") ||
        !j["args"].is_array())
        return err("a command needs \"program\" and \"args\"");
    RecordedCommand c;
    c.program = j["program"].get<std::string>();
    if (!recordable_program(c.program)) return err("program \"" + c.program + "\" is not one the engine runs");
    for (const auto& a : j["args"]) {
        if (!a.is_string()) return err("an argument is no text");
        c.args.push_back(a.get<std::string>());
    }
    // An input of the wrong type is treated as absent and does not fail the command.
    if (j.contains("input") && j["input"].is_string()) c.input = j["input"].get<std::string>();
    // A missing or non-boolean flag reads as false, so a failing exit code is then reported.
    c.may_fail = j.contains("may_fail") && j["may_fail"].is_boolean() && j["may_fail"].get<bool>();
    return c;
}

}  // namespace

bool recordable_program(std::string_view name) {
    for (auto p : PROGRAMS)
        if (p == name) return true;
    return false;
}

std::string record_to_json(const std::map<std::uint64_t, RecordEntry>& entries) {
    Json list = Json::array();
    for (const auto& [id, e] : entries) {
        Json commands = Json::array();
        for (const auto& c : e.commands) {
            Json jc = {{"program", c.program}, {"args", c.args}};
            // Optional fields are written only when set; command_from_json reads their absence as
            // no input and may_fail = false.
            if (c.input) jc["input"] = *c.input;
            if (c.may_fail) jc["may_fail"] = true;
            commands.push_back(std::move(jc));
        }
        Json je = {{"id", id}, {"kind", e.kind}, {"commands", std::move(commands)}, {"keep", e.keep}};
        if (e.file) {
            je["file"] = *e.file;
            // File content may be any bytes, while a JSON string has to be valid UTF-8 or dump()
            // throws; base64 avoids that.
            je["bytes"] = text::base64_encode(std::string_view(e.file_bytes));
        }
        list.push_back(std::move(je));
    }
    return Json{{"entries", std::move(list)}}.dump();
}

Result<std::map<std::uint64_t, RecordEntry>> record_from_json(std::string_view text) {
    // With exceptions off, broken JSON yields a discarded value, which fails the is_object test
    // below.
    const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("entries") || !j["entries"].is_array()) return err("not a record of changes");
    std::map<std::uint64_t, RecordEntry> out;
    for (const auto& je : j["entries"]) {
        // The id must be a non-negative integer: 7 is accepted, while -1, 7.0 and "7" are refused.
        if (!je.is_object() || !je.contains("id") || !je["id"].is_number_unsigned() || !je.contains("kind") ||
            !je["kind"].is_string() || !je.contains("commands") || !je["commands"].is_array())
            return err("an entry needs \"id\", \"kind\" and \"commands\"");
        RecordEntry e;
        e.kind = je["kind"].get<std::string>();
        for (const auto& jc : je["commands"]) {
            // One bad command rejects the whole record, not just its entry, so a partly understood
            // list is never replayed.
            QIRV_TRY(auto c, command_from_json(jc));
            e.commands.push_back(std::move(c));
        }
        e.keep = je.contains("keep") && je["keep"].is_boolean() && je["keep"].get<bool>();
        if (je.contains("file")) {
            // A path without its bytes is refused, since a replay would otherwise overwrite that
            // file with nothing.
            if (!je["file"].is_string() || !je.contains("bytes") || !je["bytes"].is_string())
                return err("a file entry needs \"file\" and \"bytes\"");
            auto bytes = text::base64_decode(je["bytes"].get<std::string>());
            if (!bytes) return err("file bytes: " + bytes.error().message);
            e.file = je["file"].get<std::string>();
            e.file_bytes.assign(bytes->begin(), bytes->end());
        }
        // If an id occurs twice, the later entry replaces the earlier one.
        out[je["id"].get<std::uint64_t>()] = std::move(e);
    }
    return out;
}

CrashRecord::Id CrashRecord::add(RecordEntry entry) {
    std::lock_guard lock(mu_);
    const Id id = next_++;
    entries_[id] = std::move(entry);
    // A failed write is only logged, so the caller gets an id even when the entry exists in memory
    // alone.
    save_locked();
    return id;
}

void CrashRecord::update(Id id, RecordEntry entry) {
    std::lock_guard lock(mu_);
    // An id that is not in the map is inserted, so updating after remove brings the entry back.
    entries_[id] = std::move(entry);
    save_locked();
}

void CrashRecord::remove(Id id) {
    std::lock_guard lock(mu_);
    // An unknown id changes nothing and causes no write.
    if (entries_.erase(id) != 0) save_locked();
}

std::vector<std::pair<CrashRecord::Id, RecordEntry>> CrashRecord::entries() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so a caller can walk it and call remove on the way, as replay_crash_record
    // does.
    return {entries_.begin(), entries_.end()};
}

std::optional<std::pair<CrashRecord::Id, RecordEntry>> CrashRecord::kept_lockdown() const {
    std::lock_guard lock(mu_);
    // Ids are visited in ascending order, so the oldest kept lockdown is the one returned.
    for (const auto& [id, e] : entries_)
        if (e.kind == RECORD_LOCKDOWN && e.keep) return std::pair{id, e};
    return std::nullopt;
}

bool CrashRecord::attached() const {
    std::lock_guard lock(mu_);
    return file_.has_value();
}

Result<std::size_t> CrashRecord::attach(const std::filesystem::path& dir) {
    // The lock is taken before the file is read, so another engine that honours it cannot change
    // the record in between. It stays in a local until all reading has succeeded; an error return
    // leaves this object unattached.
    QIRV_TRY(auto held, platform::try_lock_file(dir / RECORD_LOCK_NAME));
    if (!held) return err(RecordFailure::held_by_another, "another engine holds " + (dir / RECORD_LOCK_NAME).string());
    const auto file = dir / RECORD_FILE_NAME;
    std::map<Id, RecordEntry> left;
    if (platform::path_exists(file)) {
        auto text = platform::read_regular_file(file, 16 * 1024 * 1024);
        // An unreadable file is an error here, unlike one that reads but does not parse: its
        // entries may still be good, so it is left in place. Reading is capped at 16 MiB.
        if (!text) return err("cannot read " + file.string() + ": " + text.error().message);
        auto parsed = record_from_json(*text);
        if (parsed) {
            left = std::move(*parsed);
        } else {
            // Kept for whoever looks into it; the next save starts afresh.
            auto aside = file;
            aside += ".unreadable";
            logger.warn("VPN: the record of changes {} cannot be read ({}); it is set aside as {}", file.string(),
                        parsed.error().message, aside.string());
            // If the rename fails, attach still succeeds with no entries, and the next save
            // replaces or removes the old file.
            if (auto moved = platform::rename_file(file, aside); !moved)
                logger.warn("VPN: cannot set {} aside: {}", file.string(), moved.error().message);
        }
        platform::remove_stale_temp_files(file);
    }
    std::lock_guard lock(mu_);
    lock_ = std::move(*held);
    file_ = file;
    // Nothing is written here: the file keeps every entry until its undo has run.
    for (auto& [id, e] : left) {
        // New ids continue above the old ones: entries 3 and 7 in the file make next_ 8, so add
        // cannot overwrite an undo that is still waiting, and id order stays the order of
        // recording.
        next_ = std::max(next_, id + 1);
        entries_[id] = std::move(e);
    }
    // The entries were moved out, but the map still has its nodes, so the count is right.
    return left.size();
}

void CrashRecord::detach() {
    std::lock_guard lock(mu_);
    file_.reset();
    lock_.reset();
}

// The caller must hold mu_. It takes no lock itself, because the mutex is not recursive and add,
// update and remove already own it.
void CrashRecord::save_locked() {
    if (!file_) return;
    // Nothing left to put back: no file, as before the first change.
    if (entries_.empty()) {
        if (!platform::path_exists(*file_)) return;
        if (auto r = platform::remove_file(*file_); !r)
            logger.warn("VPN: cannot remove the record of changes {}: {}", file_->string(), r.error().message);
        return;
    }
    // The atomic write means a crash during a save should leave either the old record or the new
    // one, not half of one.
    auto w = platform::write_file_atomic(*file_, record_to_json(entries_));
    if (!w) logger.warn("VPN: cannot write the record of changes {}: {}", file_->string(), w.error().message);
}

void run_record_entry(const RecordEntry& entry, const SystemAccess& access) {
    for (const auto& c : entry.commands) {
        platform::ProcessCommand command;
        auto path = access.program(c.program);
        if (!path) {
            logger.warn("VPN: failed to start `{}`: {}", c.program, path.error().message);
            // A missing program does not stop the undo; the remaining commands and the file are
            // still tried.
            continue;
        }
        command.program = std::move(*path);
        command.args = c.args;
        command.stdin_text = c.input;
        auto out = access.runner->run(command);
        if (!out)
            logger.warn("VPN: {}", out.error().message);
        else if (!c.may_fail)
            (void)exited_ok(logger, "VPN: ", c.program, c.args, *out);
    }
    if (entry.file) {
        if (auto w = platform::write_file_in_place(*entry.file, entry.file_bytes); !w)
            logger.warn("VPN: cannot restore {}: {}", *entry.file, w.error().message);
    }
}

void replay_crash_record(CrashRecord& record, const SystemAccess& access) {
    auto left = record.entries();
    // Later changes may rest on earlier ones, so they are undone first: with entries 1, 2 and 3,
    // where 2 is a kept lockdown, 3 runs, then 1, and 2 stays recorded.
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
        const auto& [id, e] = *it;
        if (e.kind == RECORD_LOCKDOWN && e.keep) {
            logger.info("VPN: a lockdown kept by the last run stays in force");
            continue;
        }
        logger.info("VPN: putting back {} left by the last run", e.kind);
        run_record_entry(e, access);
        // Removed only after its undo, and saved at once, so a process killed in between repeats
        // this entry and does not lose it.
        record.remove(id);
    }
}

Result<void> take_over_system(CrashRecord& record, const std::filesystem::path& dir, const SystemAccess& access) {
    // When another engine holds the lock this returns before any command runs, so a second start
    // cannot undo the changes of a live one.
    QIRV_TRY(auto left, record.attach(dir));
    if (left) {
        logger.warn("VPN: the last run ended without putting the system back; doing it now");
        replay_crash_record(record, access);
    }
    // The sweep runs on every takeover, even with an empty record, and is not itself recorded.
    RecordEntry sweep;
    sweep.commands = start_up_sweep();
    run_record_entry(sweep, access);
    logger.info("VPN: the system is as the last run should have left it");
    return ok();
}

std::shared_ptr<CrashRecord> process_crash_record() {
    // Callers share this one object, so ids are unique across everything that records a change in
    // the process.
    static const auto record = std::make_shared<CrashRecord>();
    return record;
}

void recover_after_crash() {
    static std::once_flag once;
    // A failed first attempt counts as done: later calls do not retry, and the record stays in
    // memory for the process.
    std::call_once(once, [] {
        auto dir = platform::ensure_state_dir();
        if (!dir) {
            logger.warn("VPN: no state folder ({}); changes are not recorded for a crash", dir.error().message);
            return;
        }
        // The undo commands themselves are not recorded again.
        auto access = system_access();
        access.record = nullptr;
        if (auto taken = take_over_system(*process_crash_record(), *dir, access); !taken)
            logger.warn("VPN: changes are not recorded for a crash: {}", taken.error().message);
    });
}

namespace {
// How often a removal looks whether a daemon that is still ending has let go of the record.
constexpr std::chrono::milliseconds kRecordPoll{100};
}  // namespace

Result<void> put_system_back_for_removal(const RemovalSteps& steps) {
    // Without a state folder there is no record file to take over, so the wait and end_orphans are
    // skipped; the lockdowns are lifted all the same.
    if (platform::path_exists(steps.state_dir)) {
        const auto deadline = std::chrono::steady_clock::now() + steps.wait_for_daemon;
        bool told = false;
        for (;;) {
            auto taken = take_over_system(*steps.record, steps.state_dir, steps.access);
            if (taken) break;
            // Only a record held by another engine is worth waiting for; other errors end the
            // removal at once.
            if (!taken.error().is(RecordFailure::held_by_another)) return taken.error();
            // Checked after an attempt, so even a wait of zero tries once. The default of 60
            // seconds with a 100 ms pause allows at most about 600 attempts.
            if (std::chrono::steady_clock::now() >= deadline)
                return err("qirvvpnd still runs (" + taken.error().message +
                           "): stop the service QirvVPNDaemon and end qirvvpnd, then try again");
            if (!told) logger.info("VPN: waiting for the daemon to end: {}", taken.error().message);
            told = true;
            steps.access.sleep(kRecordPoll);
        }
        // Runs only after the lock was won, so programs belonging to a live daemon are not ended.
        if (steps.end_orphans) steps.end_orphans();
    }
    // The replay skips a kept lockdown, so it is lifted here. The kill switch is asked for only
    // now, when the record already holds that entry.
    QIRV_TRY_VOID(steps.kill_switch()->lift_everything());
    // An entry still present means its undo is not confirmed. Returning before detach keeps the
    // entry, the file and the lock, so the removal can be tried again.
    if (const auto left = steps.record->entries(); !left.empty())
        return err(fmt::format("{} recorded change(s) could not be put back (the first: {})", left.size(),
                               left.front().second.kind));
    steps.record->detach();
    return ok();
}

Result<void> put_system_back_for_removal(std::function<void()> end_orphans) {
    RemovalSteps steps;
    steps.record = process_crash_record();
    steps.state_dir = platform::state_dir_path();
    steps.access = system_access();
    // Without this the undo commands would run with a record attached and could add new entries to
    // the one being emptied.
    steps.access.record = nullptr;
    steps.kill_switch = [] { return system_kill_switch(platform::system_process_runner()); };
    steps.end_orphans = std::move(end_orphans);
    return put_system_back_for_removal(steps);
}

}  // namespace qirv::vpn::in_process
