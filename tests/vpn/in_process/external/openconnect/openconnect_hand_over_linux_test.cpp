// The script openconnect runs in vpnc-script's place, run for real with
// /bin/sh against what a hostile server can make openconnect put in its
// environment.

#include "vpn/in_process/external/openconnect/openconnect_hand_over.h"

#include "vpn/in_process/external/run_sh.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using testing::Env;

// The mark itself holds a blank: a word, then 32 hex digits, the same form install_script_hook is
// checked for below. Each line of a hand-over is this mark, a blank, then a name and its value, or
// just "end". Fixing it here lets the tests spell out the expected lines in full.
constexpr const char* MARK = "qirvvpn 0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as empty text, with no error. A check that some text is
// absent would then pass on nothing, so pair it with one that some text is present, as the mark's
// check does in the last test.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using testing::lines_of;

// Gives each test a fresh folder holding the script written for MARK. run() starts it under sh and
// read() feeds what it printed to HandOver with the same mark, so both ends of the hand-over are
// tested against each other.
class ScriptHook : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an aborted run with the same process id may have left; a stale "ran" file,
        // for one, would look like a command the script had executed.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test can start sh on the file.
        std::ofstream(dir_ / "hook") << script_hook_text(MARK);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs our script under sh with exactly `env` (as openconnect starts it:
    // no program between that sets the variables one by one); its exit code
    // and output.
    std::pair<std::uint32_t, std::string> run(const Env& env) {
        auto outcome = testing::run_sh_file(dir_ / "hook", env);
        return {outcome.exit_code, std::move(outcome.out)};
    }

    // The hand-over as the daemon reads it; nothing without its end.
    static HandOverEnd read(const std::string& out) {
        HandOver h(MARK);
        std::optional<HandOverEnd> end;
        for (const auto& line : lines_of(out)) {
            EXPECT_TRUE(h.owns(line)) << line;
            // Overwritten for each line, so what counts is the answer to the last one: the end has
            // to close the output, not merely occur in it.
            end = h.take(line);
        }
        EXPECT_TRUE(end) << "no end";
        // EXPECT_TRUE does not stop the function, so a missing end still needs a value to return.
        // The fault set here makes a caller's own check of the fault fail too, instead of
        // dereferencing an empty optional.
        return end.value_or(HandOverEnd{{}, "no end"});
    }

    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path and rely on SetUp and TearDown to empty it.
    const fs::path dir_ = fs::path("/tmp") / ("qirv-hook-" + std::to_string(::getpid()));
};

// The reason has to stay the first entry: the tests below replace it through front() and leave it
// out by starting at begin() + 1.
const Env CONNECT = {
    {"reason", "connect"},
    {"TUNDEV", "qirv-occ0"},
    {"VPNGATEWAY", "10.77.0.2"},
    {"INTERNAL_IP4_ADDRESS", "10.10.0.50"},
    {"INTERNAL_IP4_NETMASK", "255.255.255.0"},
    {"INTERNAL_IP4_NETMASKLEN", "24"},  // not ours to hand over
    {"INTERNAL_IP4_MTU", "1400"},
    {"INTERNAL_IP4_DNS", "10.10.0.1 10.10.0.2"},
    {"INTERNAL_IP6_NETMASK", "fd00::5/64"},
    {"CISCO_DEF_DOMAIN", "corp.example"},
    {"CISCO_BANNER", "welcome"},
    {"CISCO_SPLIT_INC", "1"},
    {"CISCO_SPLIT_INC_0_ADDR", "198.51.100.0"},
    {"CISCO_SPLIT_INC_0_MASK", "255.255.255.0"},
    {"CISCO_SPLIT_INC_0_MASKLEN", "24"},
    {"CISCO_SPLIT_INC_0_PROTOCOL", "0"},
    {"CISCO_IPV6_SPLIT_EXC", "1"},
    {"CISCO_IPV6_SPLIT_EXC_0_ADDR", "2001:db8::"},
    {"CISCO_IPV6_SPLIT_EXC_0_MASKLEN", "32"},
};

TEST_F(ScriptHook, HandsOverTheConnectsValuesAReconnectsReasonAloneAndChangesNothing) {
    auto [code, out] = run(CONNECT);
    EXPECT_EQ(code, 0u);
    const std::string m = std::string(MARK) + " ";
    // The whole output is compared, so order counts and nothing extra may appear.
    // INTERNAL_IP4_NETMASKLEN, CISCO_BANNER and CISCO_SPLIT_INC_0_PROTOCOL are set in CONNECT but
    // missing here, which proves the script picks its variables by name.
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 m + "reason connect", m + "TUNDEV qirv-occ0", m + "VPNGATEWAY 10.77.0.2", m + "INTERNAL_IP4_ADDRESS 10.10.0.50",
                                 m + "INTERNAL_IP4_NETMASK 255.255.255.0", m + "INTERNAL_IP4_MTU 1400",
                                 m + "INTERNAL_IP4_DNS 10.10.0.1 10.10.0.2", m + "INTERNAL_IP6_NETMASK fd00::5/64",
                                 m + "CISCO_DEF_DOMAIN corp.example", m + "CISCO_SPLIT_INC 1",
                                 m + "CISCO_SPLIT_INC_0_ADDR 198.51.100.0", m + "CISCO_SPLIT_INC_0_MASK 255.255.255.0",
                                 m + "CISCO_SPLIT_INC_0_MASKLEN 24", m + "CISCO_IPV6_SPLIT_EXC 1",
                                 m + "CISCO_IPV6_SPLIT_EXC_0_ADDR 2001:db8::", m + "CISCO_IPV6_SPLIT_EXC_0_MASKLEN 32",
                                 std::string(MARK) + " end"}));
    // openconnect keeps the connect's values in its environment through a
    // reconnect: the reason alone goes over.
    for (const std::string reason : {"attempt-reconnect", "reconnect"}) {
        auto env = CONNECT;
        env.front().second = reason;
        auto [again_code, again_out] = run(env);
        EXPECT_EQ(again_code, 0u) << reason;
        EXPECT_EQ(lines_of(again_out), (std::vector<std::string>{m + "reason " + reason, std::string(MARK) + " end"}));
        EXPECT_EQ(handed_value(read(again_out).values, "reason"), reason);
    }
    // The reason is matched whole and by case: a longer word, a trailing blank or a capital letter
    // makes it another reason. For these the script prints nothing, not even the end, and still
    // exits with 0.
    for (const char* reason : {"pre-init", "disconnect", "", "connect2", "reconnect ", "Reconnect"}) {
        auto env = CONNECT;
        env.front().second = reason;
        auto [other_code, other_out] = run(env);
        EXPECT_EQ(other_code, 0u) << reason;
        EXPECT_EQ(other_out, "") << reason;
    }
    // Here the reason is not set at all, which a shell can tell apart from the empty one tried
    // above.
    auto [unset_code, unset_out] = run(Env(CONNECT.begin() + 1, CONNECT.end()));
    EXPECT_EQ(unset_code, 0u);
    EXPECT_EQ(unset_out, "");
}

TEST_F(ScriptHook, HostileValuesArePrintedNeverRunAndLineBreaksRefused) {
    // The commands in the values below would create this file, so its absence after the run shows
    // that none of them was executed.
    const std::string ran = (dir_ / "ran").string();
    // Printed as it is, the TUNDEV value would become two lines, the second a well-formed
    // hand-over line naming eth0. The other values try command substitution, quotes, a backslash
    // and expansions, and must arrive character for character.
    Env env = {
        {"reason", "connect"},
        {"TUNDEV", "qirv-occ0\n" + std::string(MARK) + " TUNDEV eth0"},
        {"VPNGATEWAY", "$(touch " + ran + ")"},
        {"INTERNAL_IP4_ADDRESS", "`touch " + ran + "`"},
        {"INTERNAL_IP4_DNS", "'; touch " + ran + "; '\" \\"},
        {"CISCO_DEF_DOMAIN", "${HOME:?x} $((1+1))"},
        {"CISCO_SPLIT_INC", "2"},
        {"CISCO_SPLIT_INC_0_ADDR", "10.0.0.0\r"},
        {"CISCO_SPLIT_INC_1_MASKLEN", "$(touch " + ran + ")"},
    };
    auto [code, out] = run(env);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(fs::exists(ran)) << "the script ran what the server sent";
    const auto h = read(out);
    EXPECT_EQ(handed_value(h.values, "VPNGATEWAY"), "$(touch " + ran + ")");
    EXPECT_EQ(handed_value(h.values, "INTERNAL_IP4_ADDRESS"), "`touch " + ran + "`");
    EXPECT_EQ(handed_value(h.values, "INTERNAL_IP4_DNS"), "'; touch " + ran + "; '\" \\");
    EXPECT_EQ(handed_value(h.values, "CISCO_DEF_DOMAIN"), "${HOME:?x} $((1+1))");
    EXPECT_EQ(handed_value(h.values, "CISCO_SPLIT_INC_1_MASKLEN"), "$(touch " + ran + ")");
    // The value is dropped whole, not cut at the break: not even "qirv-occ0" arrives. The values
    // checked above come through in spite of the refusal.
    EXPECT_FALSE(handed_value(h.values, "TUNDEV"));
    ASSERT_TRUE(h.fault);
    EXPECT_EQ(*h.fault, "the value of TUNDEV holds a line break");

    // Counts that are no number of at most 100000 hand over the count, for
    // the daemon to refuse, and no network.
    for (const std::string count : {"1;touch x", "$(touch x)", "-1", "+1", "1 ", "100001", "99999999999999999999",
                                    "0x10", ""}) {
        auto [c, o] = run({{"reason", "connect"}, {"CISCO_SPLIT_EXC", count}, {"CISCO_SPLIT_EXC_0_ADDR", "10.0.0.0"},
                           {"CISCO_SPLIT_EXC_0_MASKLEN", "8"}});
        EXPECT_EQ(c, 0u) << count;
        const auto counted = read(o);
        // An equal optional also means a present one, so even the empty count must come over as an
        // empty value, and "1 " must keep its blank.
        EXPECT_EQ(handed_value(counted.values, "CISCO_SPLIT_EXC"), count);
        EXPECT_FALSE(handed_value(counted.values, "CISCO_SPLIT_EXC_0_ADDR")) << count;
    }
}

TEST_F(ScriptHook, TenThousandSplitRoutes) {
    Env env = {{"reason", "connect"}, {"TUNDEV", "qirv-occ0"}, {"VPNGATEWAY", "10.77.0.2"},
               {"INTERNAL_IP4_ADDRESS", "10.10.0.50"}, {"CISCO_SPLIT_INC", "10000"}};
    // The index is split into the two middle octets to keep the networks distinct: 9999 is 39 *
    // 256 + 15, so the last one is 10.39.15.0.
    for (int i = 0; i < 10000; ++i) {
        const std::string key = "CISCO_SPLIT_INC_" + std::to_string(i) + "_";
        env.emplace_back(key + "ADDR", "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0");
        env.emplace_back(key + "MASK", "255.255.255.0");
        env.emplace_back(key + "MASKLEN", "24");
    }
    // About two seconds on an idle machine; a script that is not linear in
    // the routes would outlast the hang guard.
    auto [code, out] = run(env);
    EXPECT_EQ(code, 0u);
    const auto h = read(out);
    EXPECT_FALSE(h.fault);
    auto network = openconnect_handed_network(h.values, "qirv-occ0", SplitPlan{});
    ASSERT_TRUE(network) << network.error().message;
    // Exactly the server's routes: no INTERNAL_IP4_NETMASK was set, so no network of the address
    // itself joins them. This must be an ASSERT, since back() on an empty list is undefined.
    ASSERT_EQ(network->into_tunnel.size(), 10000u);
    EXPECT_EQ(network->into_tunnel.back().to_string(), "10.39.15.0/24");
}

TEST_F(ScriptHook, InstalledPrivatelyInTheRunFolderWithoutVpncScript) {
    const auto run_dir = dir_ / "run";
    fs::create_directory(run_dir);
    auto hook = install_script_hook(run_dir);
    ASSERT_TRUE(hook) << hook.error().message;
    // Two layers to check before use: the outer result tells of an error, the inner one whether
    // there is a hook at all.
    ASSERT_TRUE(*hook);
    // Named relatively: openconnect runs it in the run folder.
    EXPECT_EQ((*hook)->script_option, "script=/bin/sh './connect-script'");
    EXPECT_TRUE((*hook)->mark.starts_with("qirvvpn "));
    EXPECT_EQ((*hook)->mark.size(), std::string("qirvvpn ").size() + 32);
    struct stat st {};
    ASSERT_EQ(::stat((run_dir / "connect-script").c_str(), &st), 0);
    // The mask strips the file type but keeps the setuid, setgid and sticky bits, so these must be
    // clear as well. No execute bit is needed, because /bin/sh is given the file to read.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto text = read_text(run_dir / "connect-script");
    // The mark returned and the one written into the script have to be the same, or the reader
    // would not recognise the script's lines as its own.
    EXPECT_NE(text.find((*hook)->mark), std::string::npos);
    EXPECT_EQ(text.find("vpnc-script\n"), std::string::npos);
    EXPECT_EQ(text.find("/usr/share/vpnc-scripts"), std::string::npos);
    // Each run's mark is its own.
    const auto other_dir = dir_ / "other";
    fs::create_directory(other_dir);
    auto other = install_script_hook(other_dir);
    ASSERT_TRUE(other && *other);
    EXPECT_NE((*other)->mark, (*hook)->mark);
}

}  // namespace
}  // namespace qirv::vpn::in_process
