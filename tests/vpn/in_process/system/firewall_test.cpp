/*
 * Checks two kill switches, one that drives netsh on Windows and one that loads nft scripts on
 * Linux, without touching a firewall. A test sets the answers of a fake ProcessRunner, calls
 * engage, lift, adopt_kept or lift_everything, and compares the recorded command lines or scripts.
 * engage gives a lift action on success and nothing on failure, and running the action takes the
 * lockdown away. A CrashRecord shared with the kill switch holds the commands of the way back
 * while a lockdown is in force. It must be attached to a folder before rules found without an
 * entry are taken over.
 */
#include "vpn/in_process/system/firewall.h"

#include "core/log.h"
#include "temp_dir.h"
#include "vpn/in_process/system/crash_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using Strings = std::vector<std::string>;

// Records every command and answers from a table: the first answer whose key
// the command line starts with; exit code 0 with no output otherwise.
class FakeRunner final : public platform::ProcessRunner {
public:
    // One lock covers the whole call, so the vectors stay whole if commands come from several
    // threads. The tests read them without the lock, after the call under test has returned.
    Result<platform::ProcessOutput> run(const platform::ProcessCommand& command) override {
        std::lock_guard lock(mu_);
        std::string line = command.program.string();
        // Each argument gets brackets of its own, so a compared line shows where an argument ends:
        // [name=QirvVPN Kill Switch - LAN] is one argument in spite of its blanks.
        for (const auto& a : command.args) line += " [" + a + "]";
        commands.push_back(line);
        // Only commands with a text for standard input add to this list, so its indexes need not
        // match those of commands.
        if (command.stdin_text) stdin_texts.push_back(*command.stdin_text);
        for (auto& [prefix, answer] : answers)
            if (line.rfind(prefix, 0) == 0) return answer;
        return platform::ProcessOutput{};
    }

    std::vector<std::pair<std::string, Result<platform::ProcessOutput>>> answers;
    Strings commands;
    Strings stdin_texts;

private:
    std::mutex mu_;
};

// A code other than zero brings an error text that ends in CR LF, which the log test expects back
// without the line break.
platform::ProcessOutput exited(std::uint32_t code, std::string out = {}) {
    platform::ProcessOutput o;
    o.exit_code = code;
    o.stdout_bytes = std::move(out);
    o.stderr_bytes = code ? "The requested operation requires elevation (Run as administrator).\r\n" : "";
    return o;
}

text::IpAddress ip(std::string_view t) { return text::parse_ip(t).value(); }

// A record attached to a folder of its own: this run owns the system's changes.
struct OwnedRecord {
    // The members are built before this body runs, the folder first, so it exists when attach is
    // called. They are destroyed in reverse order, so this struct lets go of its record before the
    // folder object goes.
    OwnedRecord() { EXPECT_TRUE(record->attach(dir.path())); }
    qirv::testing::TempDir dir{"qirv-firewall-"};
    std::shared_ptr<CrashRecord> record = std::make_shared<CrashRecord>();
};

// Must stand above the command constants built from it, as globals in one file are initialised in
// the order of their definition.
const std::string NETSH = "C:\\Windows\\System32\\netsh.exe";
const std::string DAEMON = "C:\\Program Files\\Qirv VPN\\qirvvpnd.exe";

// Gives the text netsh shows for one profile. The parser goes by the policy words and not by the
// heading, so a test may use one heading for all three profiles.
std::string policy_output(std::string_view profile_heading, std::string_view policy) {
    return "\r\n" + std::string(profile_heading) +
           " Settings: \r\n----------------------------------------------------------------------\r\n"
           "Firewall Policy                       " +
           std::string(policy) + "\r\nOk.\r\n\r\n";
}

// The three profiles get different policies, so a lift that mixed them up, or put one policy on
// all, would show in the compared commands. A test changes the scene by calling answer() again
// before it engages.
class NetshTest : public ::testing::Test {
protected:
    void SetUp() override {
        runner = std::make_shared<FakeRunner>();
        ks = netsh_kill_switch(runner, std::filesystem::path(NETSH), std::filesystem::path(DAEMON));
        // A clean system: no rule of ours to delete.
        answer("advfirewall] [firewall] [delete]", exited(1));
        // The restoring commands carry these words in lower case: BlockInbound,AllowOutbound here
        // is put back as blockinbound,allowoutbound.
        answer("advfirewall] [show] [domainprofile", exited(0, policy_output("Domain Profile", "BlockInbound,AllowOutbound")));
        answer("advfirewall] [show] [privateprofile",
               exited(0, policy_output("Private Profile", "AllowInbound,AllowOutbound")));
        answer("advfirewall] [show] [publicprofile",
               exited(0, policy_output("Public Profile", "BlockInboundAlways,BlockOutbound")));
    }

    // Inserts at the front, so an answer given later in a test wins over those from SetUp. The
    // program path and the first opening bracket are added here, which is why the keys start with
    // advfirewall]. A key may stop in the middle of a line to match whatever follows.
    void answer(const std::string& args_prefix, Result<platform::ProcessOutput> r) {
        runner->answers.insert(runner->answers.begin(), {NETSH + " [" + args_prefix, std::move(r)});
    }

    // Must write a line in the same form as FakeRunner::run, or no expectation would match.
    static std::string cmd(const Strings& args) {
        std::string line = NETSH;
        for (const auto& a : args) line += " [" + a + "]";
        return line;
    }

    // These five run at the start of an engage, to clear what an earlier run left, and again at
    // the end of a lift. The tests compare whole lists, so the order of the names here must be the
    // order the kill switch uses.
    static Strings deletes() {
        return {cmd(netsh_delete_rule_args("QirvVPN Kill Switch - Server")),
                cmd(netsh_delete_rule_args("QirvVPN Kill Switch - LAN")),
                cmd(netsh_delete_rule_args("QirvVPN Kill Switch - Loopback")),
                cmd(netsh_delete_rule_args("QirvVPN Kill Switch - Tunnel")),
                cmd(netsh_delete_rule_args("QirvVPN Kill Switch - Lookups"))};
    }
    // An engage reads each profile's policy before it changes anything, to know what to put back.
    // The restoring commands use the same order: domain, private, public.
    static Strings shows() {
        return {cmd({"advfirewall", "show", "domainprofile", "firewallpolicy"}),
                cmd({"advfirewall", "show", "privateprofile", "firewallpolicy"}),
                cmd({"advfirewall", "show", "publicprofile", "firewallpolicy"})};
    }
    static Strings plus(Strings a, const Strings& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // The smallest target that can be engaged: one server and no tunnel address, so no Tunnel rule
    // is expected.
    static KillSwitchTarget one_server() {
        KillSwitchTarget t;
        t.server_ips = {ip("198.51.100.7")};
        return t;
    }

    // The commands of the lift that follows a successful engage.
    Strings lift_after_engage() {
        auto lift = ks->engage(one_server());
        // The text matches no command, so a failed engage shows up in the caller's compare, and a
        // caller that reads element 0 still finds one.
        if (!lift) return {"engage failed"};
        runner->commands.clear();
        lift->run();
        return runner->commands;
    }

    std::shared_ptr<FakeRunner> runner;
    std::shared_ptr<KillSwitch> ks;
};

const std::string ADD_LOOPBACK =
    NETSH + " [advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - Loopback] [dir=out] [action=allow] "
            "[remoteip=127.0.0.1,::1]";
// LocalSubnet is netsh's own word for the addresses of the local network. The ranges after it are
// the private, link-local and multicast ones of IPv4 and IPv6.
const std::string ADD_LAN =
    NETSH + " [advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - LAN] [dir=out] [action=allow] "
            "[remoteip=LocalSubnet,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,224.0.0.0/4,ff00::/8,fe80::/10]";
// One command sets all profiles, while the way back needs one for each profile, as their earlier
// policies can differ. blockoutbound stops what no allow rule lets through, so it depends on the
// rules being there already.
const std::string BLOCK = NETSH + " [advfirewall] [set] [allprofiles] [firewallpolicy] [blockinbound,blockoutbound]";
// The daemon's own name lookups, to any name server.
const Strings ADD_LOOKUPS = {
    NETSH + " [advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - Lookups] [dir=out] [action=allow] "
            "[program=C:\\Program Files\\Qirv VPN\\qirvvpnd.exe] [protocol=UDP] [remoteport=53]",
    NETSH + " [advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - Lookups] [dir=out] [action=allow] "
            "[program=C:\\Program Files\\Qirv VPN\\qirvvpnd.exe] [protocol=TCP] [remoteport=53]"};

// The order is what matters here: rules of the same names are deleted, the policies are read, the
// allow rules go in, and the block policy comes last. With the block set first, the server would
// be cut off until its own rule was added.
TEST_F(NetshTest, EngageAddsTheAllowRulesBeforeTheBlockPolicyAndLiftRestoresEachProfile) {
    KillSwitchTarget t;
    // The second address is written out in full and in capitals, and the rule is expected to have
    // it as 2001:db8::7. Both families share one remoteip list.
    t.server_ips = {ip("198.51.100.7"), ip("2001:DB8:0:0:0:0:0:7")};
    t.tunnel_address = ip("10.66.0.2");
    auto lift = ks->engage(t);
    ASSERT_TRUE(lift);
    Strings expected = plus(deletes(), shows());
    expected.push_back(ADD_LOOPBACK);
    expected.push_back(ADD_LAN);
    expected = plus(expected, ADD_LOOKUPS);
    expected.push_back(NETSH +
                       " [advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - Server] [dir=out] "
                       "[action=allow] [remoteip=198.51.100.7,2001:db8::7]");
    expected.push_back(NETSH +
                       " [advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - Tunnel] [dir=out] "
                       "[action=allow] [localip=10.66.0.2]");
    expected.push_back(BLOCK);
    EXPECT_EQ(runner->commands, expected);

    runner->commands.clear();
    lift->run();
    // Here the policies come before the deletes. With the allow rules gone first, the block policy
    // would still be in force and cut off everything until it was replaced.
    expected = {cmd({"advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,allowoutbound"}),
                cmd({"advfirewall", "set", "privateprofile", "firewallpolicy", "allowinbound,allowoutbound"}),
                cmd({"advfirewall", "set", "publicprofile", "firewallpolicy", "blockinboundalways,blockoutbound"})};
    EXPECT_EQ(runner->commands, plus(expected, deletes()));

    // The action runs once.
    runner->commands.clear();
    lift->run();
    EXPECT_TRUE(runner->commands.empty());
}

TEST_F(NetshTest, NoTunnelAddressMeansNoTunnelRule) {
    ASSERT_TRUE(ks->engage(one_server()));
    // Searches for the add and not for the rule's name alone, because the clearing deletes name
    // the Tunnel rule in every engage.
    for (const auto& c : runner->commands) EXPECT_EQ(c.find("add] [rule] [name=QirvVPN Kill Switch - Tunnel"), std::string::npos) << c;
    EXPECT_EQ(runner->commands.back(), BLOCK);
}

// The daemon's path is passed as a Result, and an error in it does not stop the engage. The lookup
// rules cannot be tied to a program then, so they are left out and a warning carries the error's
// text.
TEST_F(NetshTest, WithoutTheProgramsPathItsLookupsStayBlockedAndTheLockdownGoesIn) {
    ks = netsh_kill_switch(runner, std::filesystem::path(NETSH), Result<std::filesystem::path>(err("the running program's path: 5")));
    log::init(log::Filter::parse("info"), log::Style::never);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ks->engage(one_server()));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("VPN(ks): the running program's path: 5; our own name lookups stay blocked under the lockdown"),
              std::string::npos)
        << logged;
    for (const auto& c : runner->commands) EXPECT_EQ(c.find("[add] [rule] [name=QirvVPN Kill Switch - Lookups"), std::string::npos) << c;
    EXPECT_EQ(runner->commands.back(), BLOCK);
}

// Without a server address there would be no Server rule, and a lockdown would cut off the
// tunnel's own traffic. The engage is refused before the first command, even before the clearing
// deletes.
TEST_F(NetshTest, EmptyServerListRunsNothing) {
    EXPECT_FALSE(ks->engage(KillSwitchTarget{}));
    EXPECT_TRUE(runner->commands.empty());
}

// Loopback is added and LAN fails, so the Server rule is not reached. The way back deletes all
// five names, whether they were added or not, and sets no policy, because the block was not yet
// tried.
TEST_F(NetshTest, FailedRuleRemovesWhatWasAddedAndBlocksNothing) {
    answer("advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - LAN", exited(1));
    EXPECT_FALSE(ks->engage(one_server()));
    Strings expected = plus(deletes(), shows());
    expected.push_back(ADD_LOOPBACK);
    expected.push_back(ADD_LAN);
    EXPECT_EQ(runner->commands, plus(expected, deletes()));
}

// Two lines are expected: one with the command, its exit code and its error text, and one that
// says what this means for the kill switch. The command is logged as plain netsh with blanks
// between the arguments, not with the full path.
TEST_F(NetshTest, FailedStepIsLoggedUnderTheKillSwitchTargetAndTag) {
    answer("advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - LAN", exited(1));
    log::init(log::Filter::parse("info"), log::Style::never);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ks->engage(one_server()));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    for (const std::string line : {
             "WARN  qirv_lib::vpn::in_process::firewall: VPN(ks): `netsh advfirewall firewall add rule name=QirvVPN "
             "Kill Switch - LAN dir=out action=allow remoteip=LocalSubnet,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,"
             "169.254.0.0/16,224.0.0.0/4,ff00::/8,fe80::/10` exited exit code: 1: The requested operation requires "
             "elevation (Run as administrator).",
             "WARN  qirv_lib::vpn::in_process::firewall: VPN(ks): could not add the firewall rule \"QirvVPN Kill "
             "Switch - LAN\"; kill switch not engaged"})
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\nin:\n" << logged;
}

// The last step of the engage fails when the allow rules are already in. The failed command may
// have reached some of the profiles, so the policies are put back before the rules go. The private
// profile could not be read and gets no command here, while the lift after a successful engage
// gives an unreadable profile the default.
TEST_F(NetshTest, FailedBlockPolicyPutsBackTheRecordedPolicyAndRemovesTheRules) {
    answer("advfirewall] [set] [allprofiles", exited(1));
    // A profile whose policy cannot be read is left alone on this way back.
    answer("advfirewall] [show] [privateprofile", exited(1));
    EXPECT_FALSE(ks->engage(one_server()));
    Strings tail = {BLOCK,
                    cmd({"advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,allowoutbound"}),
                    cmd({"advfirewall", "set", "publicprofile", "firewallpolicy", "blockinboundalways,blockoutbound"})};
    tail = plus(tail, deletes());
    // Without this check the subtraction below could reach past the beginning of the list.
    ASSERT_GE(runner->commands.size(), tail.size());
    EXPECT_EQ(Strings(runner->commands.end() - static_cast<std::ptrdiff_t>(tail.size()), runner->commands.end()), tail);
}

// An error from the runner, such as a timeout, counts like a bad exit code. The last command shows
// that the rules are still removed.
TEST_F(NetshTest, HungNetshFailsTheEngage) {
    answer("advfirewall] [set] [allprofiles", Result<platform::ProcessOutput>(err("`netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound` timed out after 15000 ms")));
    EXPECT_FALSE(ks->engage(one_server()));
    EXPECT_EQ(runner->commands.back(), deletes().back());
}

// NotConfigured is no pair of policy words, so there is nothing to put back as it was. Leaving the
// profile out would keep it under our block, so it gets blockinbound,allowoutbound, which is also
// the default of Windows. Element 0 is the domain profile's command.
TEST_F(NetshTest, UnreadablePolicyIsLiftedToTheDefault) {
    answer("advfirewall] [show] [domainprofile", exited(0, "Firewall Policy   NotConfigured\r\nOk.\r\n"));
    EXPECT_EQ(lift_after_engage()[0],
              cmd({"advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,allowoutbound"}));
}

// A lift without an engage knows no earlier policy, so it first asks for our rules by name to
// learn whether a lockdown is there at all.
TEST_F(NetshTest, LiftWithoutGuardSetsThePolicyOnlyWhenALockdownIsLeft) {
    // Nothing of ours in the firewall: the policy is the user's and stays.
    answer("advfirewall] [firewall] [show] [rule]", exited(1));
    ks->lift();
    Strings shows_rules;
    for (auto name : {"Server", "LAN", "Loopback", "Tunnel", "Lookups"})
        shows_rules.push_back(cmd({"advfirewall", "firewall", "show", "rule", std::string("name=QirvVPN Kill Switch - ") + name}));
    EXPECT_EQ(runner->commands, shows_rules);

    // A crashed run's rules are there: all profiles get the default policy.
    runner->commands.clear();
    answer("advfirewall] [firewall] [show] [rule] [name=QirvVPN Kill Switch - LAN", exited(0));
    ks->lift();
    // Only the LAN rule is found, because its key stands before the general one. The search stops
    // at the first hit: Server and LAN are asked for, the other three are not.
    Strings expected(shows_rules.begin(), shows_rules.begin() + 2);
    expected.push_back(cmd({"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"}));
    EXPECT_EQ(runner->commands, plus(expected, deletes()));

    // When netsh cannot tell, the lift goes ahead.
    runner->commands.clear();
    answer("advfirewall] [firewall] [show] [rule] [name=QirvVPN Kill Switch - Server",
           Result<platform::ProcessOutput>(err("`netsh ...` timed out after 15000 ms")));
    ks->lift();
    // One query that gave no answer, one policy command and five deletes. Not knowing is treated
    // as a lockdown left in force, since one that stayed would keep the machine cut off.
    EXPECT_EQ(runner->commands.size(), 1u + 1u + 5u);
}

TEST_F(NetshTest, EngagingAgainMovesTheAllowRulesTheNewOneBeforeTheOldGoes) {
    KillSwitchTarget first = one_server();
    first.tunnel_address = ip("10.66.0.2");
    auto old_lift = ks->engage(first);
    ASSERT_TRUE(old_lift);
    runner->commands.clear();

    // The same target again changes nothing.
    ASSERT_TRUE(ks->engage(first));
    EXPECT_TRUE(runner->commands.empty());

    // Another server: the block policy stays in force throughout.
    KillSwitchTarget second;
    second.server_ips = {ip("203.0.113.9")};
    second.tunnel_address = ip("10.66.0.3");
    auto lift = ks->engage(second);
    ASSERT_TRUE(lift);
    // Only what differs is moved: the Server and Tunnel rules change, while Loopback, LAN and
    // Lookups stay. The new and the old rule have the same name for a moment, so each delete also
    // gives the old address. A delete by name alone would take the new rule with it.
    EXPECT_EQ(runner->commands,
              (Strings{NETSH + " [advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - Server] [dir=out] "
                               "[action=allow] [remoteip=203.0.113.9]",
                       cmd({"advfirewall", "firewall", "delete", "rule", "name=QirvVPN Kill Switch - Server",
                            "remoteip=198.51.100.7"}),
                       NETSH + " [advfirewall] [firewall] [add] [rule] [name=QirvVPN Kill Switch - Tunnel] [dir=out] "
                               "[action=allow] [localip=10.66.0.3]",
                       cmd({"advfirewall", "firewall", "delete", "rule", "name=QirvVPN Kill Switch - Tunnel",
                            "localip=10.66.0.2"})}));
    // Neither a show nor a set of the policy may appear. A second reading would find our own
    // blockoutbound and record it as the policy to put back.
    for (const auto& c : runner->commands) EXPECT_EQ(c.find("firewallpolicy"), std::string::npos) << c;

    // The lift puts back the policy recorded at the first engage.
    runner->commands.clear();
    lift->run();
    Strings expected = {cmd({"advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,allowoutbound"}),
                        cmd({"advfirewall", "set", "privateprofile", "firewallpolicy", "allowinbound,allowoutbound"}),
                        cmd({"advfirewall", "set", "publicprofile", "firewallpolicy", "blockinboundalways,blockoutbound"})};
    EXPECT_EQ(runner->commands, plus(expected, deletes()));
}

TEST_F(NetshTest, TheLiftIsRecordedWhileTheLockdownIsInForceAndAKeptOneIsTakenOver) {
    auto record = std::make_shared<CrashRecord>();
    ks = netsh_kill_switch(runner, std::filesystem::path(NETSH), std::filesystem::path(DAEMON), record);
    auto lift = ks->engage(one_server());
    ASSERT_TRUE(lift);
    auto entries = record->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.kind, "lockdown");
    EXPECT_TRUE(entries[0].second.keep);
    // Commands 0 to 2 set the policies and 3 to 7 delete the rules, so index 1 is the private
    // profile and index 3 the first delete.
    ASSERT_EQ(entries[0].second.commands.size(), 3u + 5u);
    EXPECT_EQ(entries[0].second.commands[1].args,
              (Strings{"advfirewall", "set", "privateprofile", "firewallpolicy", "allowinbound,allowoutbound"}));
    EXPECT_EQ(entries[0].second.commands[3].args, netsh_delete_rule_args("QirvVPN Kill Switch - Server"));
    lift->run();
    EXPECT_TRUE(record->entries().empty());

    // A crashed run's kept lockdown: a new kill switch takes it over, and
    // its lift runs the recorded commands.
    RecordEntry kept = entries[0].second;
    record->add(kept);
    auto next = netsh_kill_switch(runner, std::filesystem::path(NETSH), std::filesystem::path(DAEMON), record);
    auto adopted = next->adopt_kept();
    ASSERT_TRUE(adopted);
    runner->commands.clear();
    adopted->run();
    ASSERT_EQ(runner->commands.size(), 8u);
    EXPECT_EQ(runner->commands[1], cmd({"advfirewall", "set", "privateprofile", "firewallpolicy", "allowinbound,allowoutbound"}));
    EXPECT_TRUE(record->entries().empty());
    // The entry went with the lift. The runner would answer a rule query with exit code 0, which
    // counts as found, but this record is not attached, so leftover rules are not taken over.
    EXPECT_FALSE(next->adopt_kept());
}

TEST_F(NetshTest, RulesFoundWithoutARecordAreTakenOverOnlyByTheOwnerAndLiftedToTheDefault) {
    // Rules of ours in force; the record that named them is lost.
    answer("advfirewall] [firewall] [show] [rule]", exited(0));
    // Not the owner of the system's changes (the record is not attached).
    auto loose = netsh_kill_switch(runner, std::filesystem::path(NETSH), std::filesystem::path(DAEMON),
                                   std::make_shared<CrashRecord>());
    EXPECT_FALSE(loose->adopt_kept());
    // Not even a query runs: ownership is settled before the firewall is asked.
    EXPECT_TRUE(runner->commands.empty());

    OwnedRecord owned;
    auto owner = netsh_kill_switch(runner, std::filesystem::path(NETSH), std::filesystem::path(DAEMON), owned.record);
    auto adopted = owner->adopt_kept();
    ASSERT_TRUE(adopted);
    // Taking the rules over writes a new entry at once, so the lockdown has a recorded way back
    // again.
    auto entries = owned.record->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.kind, "lockdown");
    EXPECT_TRUE(entries[0].second.keep);
    runner->commands.clear();
    adopted->run();
    // The policies from before the lockdown went with the lost record, so all profiles get the
    // default in one command, in place of one command for each.
    Strings expected = {cmd({"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"})};
    EXPECT_EQ(runner->commands, plus(expected, deletes()));
    EXPECT_TRUE(owned.record->entries().empty());

    // No rule of ours: nothing to take over.
    answer("advfirewall] [firewall] [show] [rule]", exited(1));
    EXPECT_FALSE(
        netsh_kill_switch(runner, std::filesystem::path(NETSH), std::filesystem::path(DAEMON), owned.record)->adopt_kept());
    EXPECT_TRUE(owned.record->entries().empty());
}

// A delete that succeeds tells the engage that rules of an earlier run were there. A blockoutbound
// read after that is taken for our own block, and putting it back would leave the machine cut off,
// so each profile gets the default. Without such rules, as in the other tests, the public
// profile's blockoutbound counts as the user's and is put back.
TEST_F(NetshTest, LockdownLeftBehindIsNotRecordedAsThePolicyToPutBack) {
    // A crashed run left its rules and the block policy in force.
    answer("advfirewall] [firewall] [delete] [rule] [name=QirvVPN Kill Switch - Loopback", exited(0));
    // This key fits the show command of all three profiles and stands before the answers from
    // SetUp.
    answer("advfirewall] [show]", exited(0, policy_output("Domain Profile", "BlockInbound,BlockOutbound")));
    Strings expected = {cmd({"advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,allowoutbound"}),
                        cmd({"advfirewall", "set", "privateprofile", "firewallpolicy", "blockinbound,allowoutbound"}),
                        cmd({"advfirewall", "set", "publicprofile", "firewallpolicy", "blockinbound,allowoutbound"})};
    EXPECT_EQ(lift_after_engage(), plus(expected, deletes()));
}

TEST(FirewallPolicyParse, ReadsThePolicyWordWhateverTheLabels) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> policy;
    };
    // The words are looked for without the label, which follows the language of Windows. Both
    // halves must be known, so AllowEverything spoils the pair. The same pair twice is accepted,
    // but two different pairs give no policy, as nothing tells which one holds.
    const Case cases[] = {
        {"english", policy_output("Domain Profile", "BlockInbound,AllowOutbound"), "blockinbound,allowoutbound"},
        {"german labels", "\r\nDomänenprofil Einstellungen:\r\n---\r\nFirewallrichtlinie    BlockInbound,BlockOutbound\r\nOK.\r\n",
         "blockinbound,blockoutbound"},
        {"always", "Firewall Policy BlockInboundAlways,AllowOutbound", "blockinboundalways,allowoutbound"},
        {"allow inbound", "Firewall Policy AllowInbound,BlockOutbound", "allowinbound,blockoutbound"},
        {"not configured", "Firewall Policy NotConfigured", std::nullopt},
        {"empty", "", std::nullopt},
        {"unknown words", "Firewall Policy BlockInbound,AllowEverything", std::nullopt},
        {"two profiles disagree", "BlockInbound,AllowOutbound\r\nBlockInbound,BlockOutbound", std::nullopt},
        {"the same twice", "BlockInbound,AllowOutbound\r\nBlockInbound,AllowOutbound", "blockinbound,allowoutbound"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_firewall_policy(c.output), c.policy) << c.name;
}

TEST(NftKillSwitch, ScriptReplacesOurTableWithTheLockdown) {
    KillSwitchTarget t;
    t.server_ips = {ip("198.51.100.7"), ip("2001:db8::7"), ip("198.51.100.7"), ip("203.0.113.9")};
    t.tunnel_interface = "wg0";
    // Set here but not expected in the script: nft lets the tunnel through by its device, wg0,
    // where the netsh rule goes by the local address.
    t.tunnel_address = ip("10.66.0.2");
    auto s = nft_kill_switch_script(t);
    ASSERT_TRUE(s);
    // The first line creates the table if it is not there, so the delete after it also works on a
    // first load. The chain drops by default, so each accept line is an exception: lookups on port
    // 53, for example, pass to any server only with the mark.
    EXPECT_EQ(*s,
              "table inet qirvvpn_killswitch\n"
              "delete table inet qirvvpn_killswitch\n"
              "table inet qirvvpn_killswitch {\n"
              "\tchain output {\n"
              "\t\ttype filter hook output priority 0; policy drop;\n"
              "\t\toifname \"lo\" accept\n"
              "\t\tip daddr 127.0.0.0/8 accept\n"
              "\t\tip6 daddr ::1 accept\n"
              "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept\n"
              "\t\tip6 daddr { ff00::/8, fe80::/10 } accept\n"
              "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
              "\t\tmeta mark 0x71000000 meta l4proto { tcp, udp } th dport 53 accept\n"
              "\t\tip daddr { 198.51.100.7, 203.0.113.9 } accept\n"
              "\t\tip6 daddr { 2001:db8::7 } accept\n"
              "\t\toifname \"wg0\" accept\n"
              "\t}\n"
              "}\n");
}

// The script has the device name between quotes, so a quote in the name would end it early and
// turn the rest into rule text. "sixteen-letters!" has 16 characters, one more than Linux allows.
// An empty name is refused too, while a target with no name set can be engaged, as the next test
// shows.
TEST(NftKillSwitch, RefusesADeviceNameNftCannotTake) {
    for (const char* name : {"", "wg0\" accept", "a name", "sixteen-letters!", "wg0;"}) {
        KillSwitchTarget t;
        t.server_ips = {ip("198.51.100.7")};
        t.tunnel_interface = name;
        EXPECT_FALSE(nft_kill_switch_script(t)) << name;
    }
}

TEST(NftKillSwitch, EngageLoadsOneScriptAndLiftRemovesTheTable) {
    auto runner = std::make_shared<FakeRunner>();
    auto ks = nft_kill_switch(runner, std::filesystem::path("/usr/sbin/nft"));
    EXPECT_FALSE(ks->engage(KillSwitchTarget{}));
    EXPECT_TRUE(runner->commands.empty());

    KillSwitchTarget t;
    t.server_ips = {ip("198.51.100.7")};
    auto lift = ks->engage(t);
    ASSERT_TRUE(lift);
    // With -f - nft reads its script from standard input, so the rules show up in stdin_texts and
    // not in the command line.
    EXPECT_EQ(runner->commands, (Strings{"/usr/sbin/nft [-f] [-]"}));
    EXPECT_EQ(runner->stdin_texts, (Strings{*nft_kill_switch_script(t)}));

    lift->run();
    ks->lift();
    EXPECT_EQ(runner->stdin_texts.back(), nft_lift_script());
    // One script from the engage, one from the lift action and one from ks->lift(), which loads
    // its script even though the table was just removed. That works because the script creates the
    // table before it deletes it.
    EXPECT_EQ(runner->stdin_texts.size(), 3u);
    EXPECT_EQ(nft_lift_script(), "table inet qirvvpn_killswitch\ndelete table inet qirvvpn_killswitch\n");

    runner->answers.push_back({"/usr/sbin/nft", exited(1)});
    EXPECT_FALSE(ks->engage(t));

    // The path is a Result, and an error in it comes out at the engage, not when the kill switch
    // is built.
    auto missing = nft_kill_switch(runner, Result<std::filesystem::path>(err("no nft in the system directories")));
    EXPECT_FALSE(missing->engage(t));
}

TEST(NftKillSwitch, ALockdownInForceIsReplacedInOneLoadAndRecordedOnce) {
    auto runner = std::make_shared<FakeRunner>();
    auto record = std::make_shared<CrashRecord>();
    auto ks = nft_kill_switch(runner, std::filesystem::path("/usr/sbin/nft"), record);
    KillSwitchTarget a;
    a.server_ips = {ip("198.51.100.7")};
    KillSwitchTarget b;
    b.server_ips = {ip("203.0.113.9")};
    b.tunnel_interface = "wg0";
    ASSERT_TRUE(ks->engage(a));
    auto lift = ks->engage(b);
    ASSERT_TRUE(lift);
    // Two loads, no lift between: each replaces our table in one transaction.
    EXPECT_EQ(runner->stdin_texts, (Strings{*nft_kill_switch_script(a), *nft_kill_switch_script(b)}));
    auto entries = record->entries();
    ASSERT_EQ(entries.size(), 1u);
    // The same script lifts either lockdown, so one entry is enough for both engages. It names the
    // program as nft without its path and keeps the script as the text for standard input.
    EXPECT_EQ(entries[0].second.commands,
              (std::vector<RecordedCommand>{{"nft", {"-f", "-"}, nft_lift_script()}}));
    EXPECT_TRUE(entries[0].second.keep);
    lift->run();
    EXPECT_TRUE(record->entries().empty());

    // A failed first load leaves no record behind.
    runner->answers.push_back({"/usr/sbin/nft", exited(1)});
    EXPECT_FALSE(ks->engage(a));
    // An entry left here would have a later run lift a lockdown that never came into force.
    EXPECT_TRUE(record->entries().empty());
}

TEST(NftKillSwitch, OurTableFoundWithoutARecordIsTakenOverOnlyByTheOwner) {
    // This runner has no answers set, so it gives exit code 0 to everything, and a list command
    // counts as a table found.
    auto runner = std::make_shared<FakeRunner>();
    // Our table is in force (nft lists it); the record that named it is lost.
    auto loose = nft_kill_switch(runner, std::filesystem::path("/usr/sbin/nft"), std::make_shared<CrashRecord>());
    EXPECT_FALSE(loose->adopt_kept());
    EXPECT_TRUE(runner->commands.empty());

    OwnedRecord owned;
    auto owner = nft_kill_switch(runner, std::filesystem::path("/usr/sbin/nft"), owned.record);
    auto lift = owner->adopt_kept();
    ASSERT_TRUE(lift);
    // The query is the only command: taking the table over loads nothing and leaves the lockdown
    // in force.
    EXPECT_EQ(runner->commands, (Strings{"/usr/sbin/nft [list] [table] [inet] [qirvvpn_killswitch]"}));
    auto entries = owned.record->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.commands, (std::vector<RecordedCommand>{{"nft", {"-f", "-"}, nft_lift_script()}}));
    EXPECT_TRUE(entries[0].second.keep);

    // A connect's lockdown replaces it in one load, recorded once.
    KillSwitchTarget t;
    t.server_ips = {ip("198.51.100.7")};
    auto replaced = owner->engage(t);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(owned.record->entries().size(), 1u);
    replaced->run();
    EXPECT_EQ(runner->stdin_texts.back(), nft_lift_script());
    EXPECT_TRUE(owned.record->entries().empty());

    // No table of ours: nothing to take over.
    runner->answers.push_back({"/usr/sbin/nft [list]", exited(1)});
    EXPECT_FALSE(nft_kill_switch(runner, std::filesystem::path("/usr/sbin/nft"), owned.record)->adopt_kept());
    EXPECT_TRUE(owned.record->entries().empty());
}

// nft as the system answers: our table is there until a script removes it.
class NftSystem final : public platform::ProcessRunner {
public:
    // The list query is answered first and from table alone, so a table whose removal failed is
    // still seen. While removal_fails is set, every other command fails and changes nothing. Only
    // the exact lift script clears table; other scripts succeed without effect.
    Result<platform::ProcessOutput> run(const platform::ProcessCommand& command) override {
        std::lock_guard lock(mu_);
        if (!command.args.empty() && command.args[0] == "list") return exited(table ? 0 : 1);
        if (removal_fails) return exited(1);
        if (command.stdin_text == nft_lift_script()) table = false;
        return exited(0);
    }
    bool table = true;
    bool removal_fails = false;

private:
    std::mutex mu_;
};

// In the first half the script works, and both the table and its entry go. In the second half nft
// refuses, so the call gives an error and the entry stays, which keeps the commands for a later
// try.
TEST(NftKillSwitch, ForTheRemovalTheKeptTableGoesAndOneThatStaysIsAnErrorTheRecordKeeps) {
    auto nft = std::make_shared<NftSystem>();
    OwnedRecord owned;
    RecordEntry kept;
    kept.kind = std::string(RECORD_LOCKDOWN);
    kept.keep = true;
    kept.commands = {{"nft", {"-f", "-"}, nft_lift_script()}};
    owned.record->add(kept);
    auto r = nft_kill_switch(nft, std::filesystem::path("/usr/sbin/nft"), owned.record)->lift_everything();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(nft->table);
    EXPECT_TRUE(owned.record->entries().empty());

    nft->table = true;
    nft->removal_fails = true;
    owned.record->add(kept);
    // A new kill switch is built for each call, so nothing the first one learned carries over;
    // what they share is the record and the state of nft.
    auto refused = nft_kill_switch(nft, std::filesystem::path("/usr/sbin/nft"), owned.record)->lift_everything();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("still in force"), std::string::npos) << refused.error().message;
    EXPECT_EQ(owned.record->entries().size(), 1u);

    // Nothing in force, nothing recorded: nothing to do.
    auto none = std::make_shared<NftSystem>();
    // The list query now exits with code 1, the answer for a missing table. Having nothing to
    // remove must count as success, or a removal on a machine without a lockdown would fail.
    none->table = false;
    OwnedRecord clean;
    EXPECT_TRUE(nft_kill_switch(none, std::filesystem::path("/usr/sbin/nft"), clean.record)->lift_everything());
}

}  // namespace
}  // namespace qirv::vpn::in_process
