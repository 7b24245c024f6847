/*
 * Runs put_system_back_for_removal against a temporary state folder and a FakeRunner with prepared
 * answers. A test first leaves a crash record in the folder, lets go of it as a stopped daemon
 * would, then runs the removal with the fixture's steps. One runner serves the system access, the
 * kill switch and the marker for ended orphans, so a single trace shows what ran and in which
 * order. One CrashRecord is likewise shared by the steps and the kill switch, and a folder can
 * have one holder at a time, so tests detach it before another record attaches.
 */
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/firewall.h"

#include "platform/files.h"
#include "temp_dir.h"
#include "vpn/in_process/fake_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::output;
using Lines = std::vector<std::string>;

const fs::path NETSH = "C:\\Windows\\System32\\netsh.exe";
const fs::path DAEMON = "C:\\Program Files\\Qirv\\qirvvpnd.exe";

RecordEntry route_entry() {
    RecordEntry e;
    e.kind = std::string(RECORD_ROUTES);
    e.commands = {{"route", {"delete", "0.0.0.0", "MASK", "128.0.0.0", "10.8.0.1"}, std::nullopt}};
    return e;
}

// The lockdown a stopped daemon kept for its next start, with the policy it
// found before its engage.
RecordEntry kept_lockdown() {
    RecordEntry e;
    e.kind = std::string(RECORD_LOCKDOWN);
    // A replay leaves a kept lockdown in force, but a removal has to lift it as well.
    e.keep = true;
    // The private profile differs from the other two, so a put-back with one policy for all
    // profiles would not match the expected commands.
    e.commands = {{"netsh", netsh_set_policy_args("domainprofile", "blockinbound,allowoutbound"), std::nullopt},
                  {"netsh", netsh_set_policy_args("privateprofile", "allowinbound,allowoutbound"), std::nullopt},
                  {"netsh", netsh_set_policy_args("publicprofile", "blockinbound,allowoutbound"), std::nullopt}};
    // The rule deletes follow the three policies, giving eight commands whose order the tests
    // compare.
    for (auto name : {KILL_SWITCH_RULE_SERVER, KILL_SWITCH_RULE_LAN, KILL_SWITCH_RULE_LOOPBACK, KILL_SWITCH_RULE_TUNNEL,
                      KILL_SWITCH_RULE_LOOKUPS})
        e.commands.push_back({"netsh", netsh_delete_rule_args(name), std::nullopt, true});
    return e;
}

// The commands a run gave netsh and route, in order (a Linux start's sweep of
// routes is not this test's).
Lines windows_commands(FakeRunner& runner) {
    // The trailing space in each prefix matches the program name as a whole word; stdin lines,
    // which start with "< ", and the orphans marker drop out.
    Lines out;
    for (auto& l : runner.take())
        if (l.rfind("netsh ", 0) == 0 || l.rfind("route ", 0) == 0) out.push_back(l);
    return out;
}

// Joins without quoting, as the trace does: {"advfirewall", "set"} becomes "netsh advfirewall
// set".
std::string text(const std::vector<std::string>& args) {
    std::string out = "netsh";
    for (const auto& a : args) out += " " + a;
    return out;
}

class RemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Netsh as Windows answers when no rule of ours is left.
        runner->answer("netsh advfirewall firewall show rule", output("No rules match the specified criteria.", 1));
        steps.record = record;
        steps.state_dir = state.path();
        steps.access = testing::fake_steps(runner);
        // A factory, so the kill switch is built when the removal asks for it, over the same
        // record the removal holds.
        steps.kill_switch = [this] { return netsh_kill_switch(runner, NETSH, DAEMON, record); };
        steps.end_orphans = [this] { runner->trace->push_back("end orphans"); };
    }

    // What a stopped daemon left in the state folder.
    void left_by_the_daemon(std::vector<RecordEntry> entries) {
        // Going out of scope lets go of the folder but leaves the entries on disk. A failed ASSERT
        // here returns from this helper only, not from the calling test.
        CrashRecord daemon;
        ASSERT_TRUE(daemon.attach(state.path()));
        for (auto& e : entries) daemon.add(std::move(e));
    }

    // Members are destroyed in reverse order, so the steps and the record are gone before the
    // folder they use.
    qirv::testing::TempDir state{"qirv-removal-"};
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<CrashRecord> record = std::make_shared<CrashRecord>();
    RemovalSteps steps;
};

TEST_F(RemovalTest, EveryRecordedChangeAndTheKeptLockdownWithItsOwnPolicyArePutBackThenTheRecordIsLetGo) {
    left_by_the_daemon({route_entry(), kept_lockdown()});
    auto r = put_system_back_for_removal(steps);
    ASSERT_TRUE(r) << r.error().message;

    // Copied before windows_commands takes the runner's lines, since take hands them over once.
    const auto trace = *runner->trace;
    const auto orphans = std::find(trace.begin(), trace.end(), "end orphans");
    EXPECT_NE(orphans, trace.end()) << "left-over VPN programs are ended once no daemon runs";
    // Fourteen lines in all: the route delete, the eight lockdown commands, then one show for each
    // of the five rules, which checks that none is left.
    Lines expected = {"route delete 0.0.0.0 MASK 128.0.0.0 10.8.0.1"};
    for (const auto& c : kept_lockdown().commands) expected.push_back(text(c.args));
    Lines shows;
    for (auto name : {KILL_SWITCH_RULE_SERVER, KILL_SWITCH_RULE_LAN, KILL_SWITCH_RULE_LOOPBACK, KILL_SWITCH_RULE_TUNNEL,
                      KILL_SWITCH_RULE_LOOKUPS})
        shows.push_back(text({"advfirewall", "firewall", "show", "rule", "name=" + std::string(name)}));
    expected.insert(expected.end(), shows.begin(), shows.end());
    EXPECT_EQ(windows_commands(*runner), expected);

    EXPECT_TRUE(record->entries().empty());
    EXPECT_FALSE(fs::exists(state.path() / RECORD_FILE_NAME));
    // Let go of: the state folder can now be removed, and nothing holds it.
    CrashRecord next;
    EXPECT_TRUE(next.attach(state.path()));
}

TEST_F(RemovalTest, ADaemonThatIsStillEndingIsWaitedForAndOneThatDoesNotEndIsNamed) {
    left_by_the_daemon({kept_lockdown()});
    // A live CrashRecord plays the running daemon, because a second holder is refused even within
    // one process.
    auto daemon = std::make_shared<CrashRecord>();
    ASSERT_TRUE(daemon->attach(state.path()));

    // It does not end: nothing is changed, and the error says who holds on.
    steps.wait_for_daemon = std::chrono::milliseconds(0);
    auto refused = put_system_back_for_removal(steps);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("qirvvpnd still runs"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(windows_commands(*runner).empty());

    // It ends while the removal waits.
    steps.wait_for_daemon = std::chrono::minutes(10);
    int waits = 0;
    // The fake sleep lets go of the lock instead of passing time, so the ten-minute limit costs
    // nothing and the try after the first sleep succeeds.
    steps.access.sleep = [&](std::chrono::milliseconds) {
        ++waits;
        daemon->detach();
    };
    auto r = put_system_back_for_removal(steps);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(record->entries().empty());
}

TEST_F(RemovalTest, APolicyThatCannotBePutBackFailsTheRemovalAndTheLockdownStaysRecorded) {
    left_by_the_daemon({kept_lockdown()});
    // This prefix covers the policy commands but not the rule commands, which start with "netsh
    // advfirewall firewall".
    runner->answer("netsh advfirewall set", output("", 1, "The requested operation requires elevation."));
    auto r = put_system_back_for_removal(steps);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("outbound block may still be in force"), std::string::npos) << r.error().message;
    record->detach();
    CrashRecord next;
    ASSERT_TRUE(next.attach(state.path()));
    ASSERT_EQ(next.entries().size(), 1u);
    // The whole entry is compared, so a failed attempt may neither drop commands nor clear keep.
    EXPECT_EQ(next.entries().front().second, kept_lockdown());
}

TEST_F(RemovalTest, WithoutAStateFolderALockdownOfOursFoundInForceIsStillLifted) {
    steps.state_dir = state.path() / "never-made";
    // One rule found out of five is enough to count as a lockdown. With no record to name the
    // earlier policy, the expected command sets one policy on all profiles.
    runner->answer("netsh advfirewall firewall show rule name=QirvVPN Kill Switch - LAN", output("Rule Name: ...", 0));
    auto r = put_system_back_for_removal(steps);
    ASSERT_TRUE(r) << r.error().message;
    const auto commands = windows_commands(*runner);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "netsh advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound"),
              commands.end())
        << ::testing::PrintToString(commands);
    EXPECT_FALSE(fs::exists(steps.state_dir)) << "nothing is made";
    EXPECT_EQ(std::find(runner->trace->begin(), runner->trace->end(), "end orphans"), runner->trace->end());
}

TEST_F(RemovalTest, NothingInForceChangesNothing) {
    auto r = put_system_back_for_removal(steps);
    ASSERT_TRUE(r) << r.error().message;
    // Looking for rules with show is allowed here; " set " with its spaces picks out a policy
    // change.
    for (const auto& c : windows_commands(*runner)) EXPECT_EQ(c.find(" set "), std::string::npos) << c;
}

}  // namespace
}  // namespace qirv::vpn::in_process
