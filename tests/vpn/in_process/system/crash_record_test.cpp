/*
 * Checks the crash record's JSON form, its file on disk and its replay, using a temporary folder
 * and fake runners. A crash is played by letting a CrashRecord go out of scope with entries still
 * in it; the next attach then reports how many were left. The rule behind most of these checks is
 * that an entry stays on disk until its undo has ended, so a run cut short loses nothing. The
 * entry builders supply both the input and the expected value, so whole entries are compared.
 */
#include "vpn/in_process/system/crash_record.h"

#include "vpn/in_process/fake_runner.h"
#include "temp_dir.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using Lines = std::vector<std::string>;

RecordEntry routes_entry() {
    RecordEntry e;
    e.kind = std::string(RECORD_ROUTES);
    // The "-" makes ip read its batch from stdin, which is the third field; the runner's trace
    // shows that text as lines starting with "< ".
    e.commands = {{"ip", {"-force", "-batch", "-"}, "route del 0.0.0.0/1 dev wg0 proto 75\n"}};
    return e;
}

// This entry has no commands: its undo writes file_bytes back to the file.
RecordEntry resolv_entry(const fs::path& file) {
    RecordEntry e;
    e.kind = std::string(RECORD_DNS);
    e.file = file.string();
    using namespace std::string_literals;
    // The s suffix keeps the length, so the zero byte and the text after it survive; a plain
    // literal would end at the zero. The byte \xff is not valid UTF-8, so a JSON string could not
    // carry it as it is.
    e.file_bytes = "# the user's own\nnameserver 192.0.2.53\n\xff\x00 bytes\n"s;
    return e;
}

RecordEntry lockdown_entry(bool keep) {
    RecordEntry e;
    e.kind = std::string(RECORD_LOCKDOWN);
    // Naming the table first creates it if it is absent, so the delete after it does not fail when
    // the table is already gone.
    e.commands = {{"nft", {"-f", "-"}, "table inet qirvvpn_killswitch\ndelete table inet qirvvpn_killswitch\n"}};
    e.keep = keep;
    return e;
}

class CrashRecordTest : public ::testing::Test {
protected:
    qirv::testing::TempDir scratch{"qirv-record-"};
    // Initialised from scratch, so it must stay declared after it.
    const fs::path dir = scratch.path();
};

TEST_F(CrashRecordTest, JsonKeepsEveryFieldAndTheFileBytesExactly) {
    // A second lockdown form, with commands that have no stdin text and one with the fourth field
    // set, so the round trip covers those too.
    RecordEntry netsh_lockdown = lockdown_entry(true);
    netsh_lockdown.commands = {{"netsh", {"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"}},
                               {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=x"}, std::nullopt, true}};
    // The ids have gaps, so a reader that renumbered the entries from 1 would fail the comparison.
    std::map<std::uint64_t, RecordEntry> entries = {{3, routes_entry()},
                                                    {7, resolv_entry(dir / "resolv.conf")},
                                                    {9, lockdown_entry(true)},
                                                    {11, netsh_lockdown}};
    auto back = record_from_json(record_to_json(entries));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, entries);
}

TEST_F(CrashRecordTest, ARecordNamingAnotherProgramIsRefused) {
    // Commands in a record get run, so the program must be a known bare name: "sh" is refused, and
    // so is a full path to ip, although "ip" itself is accepted.
    EXPECT_FALSE(record_from_json(R"({"entries":[{"id":1,"kind":"routes","commands":[{"program":"sh","args":["-c","x"]}]}]})"));
    EXPECT_FALSE(record_from_json(R"({"entries":[{"id":1,"kind":"routes","commands":[{"program":"/usr/sbin/ip","args":[]}]}]})"));
    EXPECT_FALSE(record_from_json("not json"));
    EXPECT_FALSE(record_from_json(R"({"entries":[{"id":1,"kind":"dns","commands":[],"file":"/etc/resolv.conf","bytes":"%%"}]})"));
    // An empty list is a valid record, which shows that the refusals above come from the entries'
    // content.
    EXPECT_TRUE(record_from_json(R"({"entries":[]})"));
}

TEST_F(CrashRecordTest, WhatARunLeftIsHandedToTheNextAndTheFileFollowsEveryChange) {
    {
        CrashRecord first;
        auto left = first.attach(dir);
        ASSERT_TRUE(left) << left.error().message;
        EXPECT_EQ(*left, 0u);
        // A second holder is refused while the first lives, and told why.
        CrashRecord second;
        auto refused = second.attach(dir);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(RecordFailure::held_by_another));

        auto a = first.add(routes_entry());
        first.add(lockdown_entry(true));
        auto c = first.add(resolv_entry(dir / "resolv.conf"));
        first.remove(a);
        // Read while first is still attached: every add and remove must reach the disk at once,
        // not when the object is destroyed. Three adds and one remove leave two entries.
        auto on_disk = platform::read_file(dir / RECORD_FILE_NAME);
        ASSERT_TRUE(on_disk);
        auto parsed = record_from_json(*on_disk);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->size(), 2u);
        EXPECT_EQ(parsed->at(c), resolv_entry(dir / "resolv.conf"));
        // The process ends here without undoing: as a crash would leave it.
    }
    const auto file_before = platform::read_file(dir / RECORD_FILE_NAME).value();
    CrashRecord next;
    auto left = next.attach(dir);
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ(*left, 2u);
    // What the old run left stays recorded, and the file untouched, until
    // its undo has run; new ids follow the old.
    const auto entries = next.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.back().second, resolv_entry(dir / "resolv.conf"));
    EXPECT_EQ(platform::read_file(dir / RECORD_FILE_NAME).value(), file_before);
    // An id that repeated an old one would make two entries share a key, and removing one could
    // drop the other's undo.
    EXPECT_GT(next.add(routes_entry()), entries.back().first);
    // With everything put back the state folder holds no record, as before
    // the first change.
    for (const auto& [id, e] : next.entries()) next.remove(id);
    // Three entries were removed, the two old ones and the new one; the file goes with the last.
    EXPECT_FALSE(fs::exists(dir / RECORD_FILE_NAME));
}

TEST_F(CrashRecordTest, AnUnreadableRecordIsSetAsideNotReplayed) {
    // JSON that breaks off in the middle of an entry.
    ASSERT_TRUE(platform::write_file_atomic(dir / RECORD_FILE_NAME, "{\"entries\": [{\"id\": 1"));
    CrashRecord record;
    auto left = record.attach(dir);
    ASSERT_TRUE(left) << left.error().message;
    // Attaching still succeeds, with nothing to replay, so a broken file does not stop a start;
    // its bytes are kept under another name.
    EXPECT_EQ(*left, 0u);
    EXPECT_EQ(platform::read_file(dir / (std::string(RECORD_FILE_NAME) + ".unreadable")).value(),
              "{\"entries\": [{\"id\": 1");
}

TEST_F(CrashRecordTest, ReplayPutsBackEverythingButAWantedLockdownLastFirst) {
    const fs::path resolv = dir / "resolv.conf";
    ASSERT_TRUE(platform::write_file_atomic(resolv, "nameserver 10.66.0.1\n"));
    auto runner = std::make_shared<FakeRunner>();
    auto access = testing::fake_steps(runner, "/usr/sbin/", "");
    CrashRecord record;
    // This record is never attached, so the entries live in memory alone, and replay works on them
    // all the same.
    for (const auto& e : {lockdown_entry(false), routes_entry(), resolv_entry(resolv)}) record.add(e);
    replay_crash_record(record, access);
    EXPECT_EQ(platform::read_file(resolv).value(), resolv_entry(resolv).file_bytes);
    // Added as lockdown, routes, resolv.conf and undone in the opposite order. Putting the file
    // back runs no program, so the trace begins with ip.
    EXPECT_EQ(runner->take(), (Lines{"ip -force -batch -", "< route del 0.0.0.0/1 dev wg0 proto 75", "nft -f -",
                                     "< table inet qirvvpn_killswitch", "< delete table inet qirvvpn_killswitch"}));
    EXPECT_TRUE(record.entries().empty());

    // A lockdown still wanted stays in force, recorded for this run.
    record.add(lockdown_entry(true));
    replay_crash_record(record, access);
    EXPECT_TRUE(runner->take().empty());
    auto kept = record.kept_lockdown();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->second, lockdown_entry(true));
}

// A run killed while it replays: the routes entries' undo programs are the
// steps, and the kill comes as a program of the replay starts.
struct Killed {};

// Stands in for the programs of a replay. On each start it checks the file on disk, then either
// throws Killed or reports success.
class KillingRunner final : public platform::ProcessRunner {
public:
    KillingRunner(fs::path file, std::size_t kill_at) : file_(std::move(file)), kill_at_(kill_at) {}

    Result<platform::ProcessOutput> run(const platform::ProcessCommand& command) override {
        // Every entry whose undo has not ended yet is still on disk.
        const auto on_disk = record_from_json(platform::read_file(file_).value()).value();
        const auto line = command.stdin_text.value_or("");
        const auto id = std::stoull(line.substr(line.find("198.18.0.") + 9));
        // Undo runs from the highest id down, so while entry 4 is being undone, 1 to 4 must still
        // be on disk and only 5 may be gone.
        for (std::uint64_t i = 1; i <= id; ++i)
            if (!on_disk.count(i)) lost.push_back(i);
        // Compares the count before this start: 0 kills the first program, 2 the third. The throw
        // comes before the undo counts as done, so its entry must stay.
        if (started++ == kill_at_) throw Killed{};
        return platform::ProcessOutput{};
    }

    std::size_t started = 0;
    std::vector<std::uint64_t> lost;

private:
    fs::path file_;
    std::size_t kill_at_;
};

TEST_F(CrashRecordTest, AReplayCutShortLeavesEveryEntryNotYetUndoneForTheNextStart) {
    // Entry 1 a kept lockdown, 2 to 5 routes; the replay undoes 5, 4, 3, 2.
    constexpr std::uint64_t LAST = 5;
    auto route = [](std::uint64_t id) {
        RecordEntry e;
        e.kind = std::string(RECORD_ROUTES);
        e.commands = {{"ip", {"-force", "-batch", "-"}, "route del 198.18.0." + std::to_string(id) + "/32 proto 75\n"}};
        return e;
    };
    // Covers each point of the replay. With four routes, undone == 4 is never reached by the
    // runner, so that round runs to its end.
    for (std::size_t undone = 0; undone <= LAST - 1; ++undone) {
        SCOPED_TRACE("killed after " + std::to_string(undone) + " undo(s)");
        // Without the old file ids start at 1 again, which the test needs because each route's
        // address carries its own id.
        fs::remove(dir / RECORD_FILE_NAME);
        {
            CrashRecord crashed;
            ASSERT_TRUE(crashed.attach(dir));
            crashed.add(lockdown_entry(true));
            for (std::uint64_t id = 2; id <= LAST; ++id) ASSERT_EQ(crashed.add(route(id)), id);
        }
        auto killing = std::make_shared<KillingRunner>(dir / RECORD_FILE_NAME, undone);
        {
            CrashRecord replaying;
            ASSERT_EQ(replaying.attach(dir).value(), LAST);
            SystemAccess access{killing, [](std::string_view name) -> Result<fs::path> { return fs::path("/usr/sbin") / name; }};
            // Leaving the block after Killed destroys the record without further undoing and frees
            // the folder, as the end of a process would.
            try {
                replay_crash_record(replaying, access);
            } catch (const Killed&) {
            }
        }
        EXPECT_EQ(killing->lost, std::vector<std::uint64_t>{}) << "the file lost entries not yet undone";

        // The next start replays what was not undone, the kept lockdown
        // still recorded for it to take over.
        CrashRecord next;
        // Killed after 1 undo, 5 - 1 - 1 = 3 routes are left, ids 2 to 4, and with the lockdown
        // attach reports 4.
        const std::uint64_t left_routes = undone == LAST - 1 ? 0 : LAST - 1 - undone;
        ASSERT_EQ(next.attach(dir).value(), 1 + left_routes);
        auto runner = std::make_shared<FakeRunner>();
        replay_crash_record(next, testing::fake_steps(runner, "/usr/sbin/", ""));
        Lines expected;
        // Starts at the highest id left and stops at 2, because entry 1 is the lockdown. With no
        // routes left it starts at 1 and adds nothing.
        for (std::uint64_t id = 1 + left_routes; id >= 2; --id)
            expected.insert(expected.end(), {"ip -force -batch -", "< route del 198.18.0." + std::to_string(id) + "/32 proto 75"});
        EXPECT_EQ(runner->take(), expected);
        ASSERT_EQ(next.entries().size(), 1u);
        EXPECT_EQ(next.entries()[0].second, lockdown_entry(true));
        // The lockdown must also still be in the file, not just in memory, or a further crash
        // would lose it.
        EXPECT_EQ(record_from_json(platform::read_file(dir / RECORD_FILE_NAME).value()).value().size(), 1u);
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
