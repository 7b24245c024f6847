// The script openconnect runs in vpnc-script's place, run for real against a
// stand-in for vpnc-script.

#include "vpn/in_process/external/openconnect.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a search in it fails the test instead of
// throwing.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const fs::path& p, const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the whole text is in the file
    // before the mode changes or anything runs it.
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

class ScriptHook : public ::testing::Test {
protected:
    void SetUp() override {
        // An earlier process with the same pid may have left its folder here.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs `program args` under sh with `env` added; its exit code and output.
    std::pair<std::uint32_t, std::string> run(std::vector<std::string> args,
                                              std::vector<std::pair<std::string, std::string>> env = {}) {
        platform::ProcessCommand c;
        // env takes NAME=value arguments up to the first one without an equals sign and runs that
        // as the program. The assignments must therefore come before /bin/sh, and the script with
        // its arguments after it.
        c.program = "/usr/bin/env";
        for (const auto& [k, v] : env) c.args.push_back(k + "=" + v);
        c.args.push_back("/bin/sh");
        c.args.insert(c.args.end(), args.begin(), args.end());
        auto r = platform::system_process_runner()->run(c);
        // A runner that fails gives its message in the output's place, so the comparison that then
        // fails shows the cause.
        if (!r) return {255, r.error().message};
        return {r->exit_code, r->stdout_bytes};
    }

    const fs::path dir_ = fs::path("/tmp") / ("qirv-hook-" + std::to_string(::getpid()));
};

TEST_F(ScriptHook, NamesTheRoutesAroundTheTunnelThenSaysSetUp) {
    // The stand-in for vpnc-script says it ran and ends as told.
    write_script(dir_ / "vpnc-script", "#!/bin/sh\necho \"vpnc-script $reason\"\nexit \"$STATUS\"\n");
    const std::string mark = "qirvvpn 0123";
    // The hook needs no execute permission, since run() hands it to /bin/sh as an argument.
    std::ofstream(dir_ / "hook") << script_hook_text((dir_ / "vpnc-script").string(), mark);
    // Each count says how many numbered entries follow, starting at 0. The second IPv4 entry
    // carries shell substitutions in both its address and its length, and either would create the
    // file "ran" if it were evaluated.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"VPNGATEWAY", "10.77.0.2"},
        {"CISCO_SPLIT_EXC", "2"},
        {"CISCO_SPLIT_EXC_0_ADDR", "198.51.100.0"},
        {"CISCO_SPLIT_EXC_0_MASKLEN", "24"},
        // What the server sends is printed, never run.
        {"CISCO_SPLIT_EXC_1_ADDR", "$(touch " + (dir_ / "ran").string() + ")"},
        {"CISCO_SPLIT_EXC_1_MASKLEN", "`touch " + (dir_ / "ran").string() + "`"},
        {"CISCO_IPV6_SPLIT_EXC", "1"},
        {"CISCO_IPV6_SPLIT_EXC_0_ADDR", "2001:db8::"},
        {"CISCO_IPV6_SPLIT_EXC_0_MASKLEN", "32"},
    };
    const std::string named = mark + " route 10.77.0.2\n" + mark + " route 198.51.100.0/24\n" + mark + " route $(touch " +
                              (dir_ / "ran").string() + ")/`touch " + (dir_ / "ran").string() + "`\n" + mark +
                              " route 2001:db8::/32\n";
    struct Case {
        std::string reason, status;
        std::uint32_t code;
        std::string out;
    };
    // Routes are named for connect and attempt-reconnect, ahead of what vpnc-script prints. The
    // "set up" line needs both the reason connect and a status of 0: with status 1 it is left out
    // and the hook ends with 1 too.
    const std::vector<Case> cases = {
        {"connect", "0", 0, named + "vpnc-script connect\n" + mark + " set up\n"},
        {"connect", "1", 1, named + "vpnc-script connect\n"},
        {"attempt-reconnect", "0", 0, named + "vpnc-script attempt-reconnect\n"},
        {"disconnect", "0", 0, "vpnc-script disconnect\n"},
        {"reconnect", "0", 0, "vpnc-script reconnect\n"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that reason and STATUS are not added twice.
        auto env = routes;
        env.push_back({"reason", c.reason});
        env.push_back({"STATUS", c.status});
        auto [code, out] = run({(dir_ / "hook").string()}, env);
        EXPECT_EQ(code, c.code) << c.reason << c.status;
        EXPECT_EQ(out, c.out) << c.reason << c.status;
    }
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    // A count that is no number names nothing.
    auto [code, out] = run({(dir_ / "hook").string()},
                           {{"reason", "connect"}, {"STATUS", "0"}, {"CISCO_SPLIT_EXC", "1;touch x"},
                            {"CISCO_SPLIT_EXC_0_ADDR", "10.0.0.0"}, {"CISCO_SPLIT_EXC_0_MASKLEN", "8"}});
    // Entry 0 is well formed, yet it is not named because the count "1;touch x" is refused as a
    // whole. No gateway is given here, so there is no line for one either, and the set-up still
    // goes through.
    EXPECT_EQ(out, "vpnc-script connect\n" + mark + " set up\n");
}

TEST_F(ScriptHook, InstalledPrivatelyInTheRunFolder) {
    if (!fs::exists(std::string(VPNC_SCRIPT))) GTEST_SKIP() << "needs vpnc-script";
    const auto run_dir = dir_ / "run";
    fs::create_directory(run_dir);
    auto hook = install_script_hook(run_dir);
    ASSERT_TRUE(hook) << hook.error().message;
    // The result has two layers: the call can succeed and still hold no hook, so both are checked
    // before the fields are read.
    ASSERT_TRUE(*hook);
    // Named relatively: openconnect runs it in the run folder.
    EXPECT_EQ((*hook)->script_option, "script=/bin/sh './connect-script'");
    EXPECT_TRUE((*hook)->mark.starts_with("qirvvpn "));
    // The prefix is followed by 32 characters that differ from run to run, as the last check of
    // this test shows.
    EXPECT_EQ((*hook)->mark.size(), std::string("qirvvpn ").size() + 32);
    struct stat st {};
    ASSERT_EQ(::stat((run_dir / "connect-script").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits. Without an execute
    // bit the script can still run, because the option above names /bin/sh as the program.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The mark handed back must be the one written into the script, or its lines could not be told
    // from other output.
    EXPECT_NE(read_text(run_dir / "connect-script").find((*hook)->mark), std::string::npos);
    // Each run's mark is its own.
    const auto other_dir = dir_ / "other";
    // A second folder keeps the first run's script out of this installation's way.
    fs::create_directory(other_dir);
    auto other = install_script_hook(other_dir);
    ASSERT_TRUE(other && *other);
    EXPECT_NE((*other)->mark, (*hook)->mark);
}

}  // namespace
}  // namespace qirv::vpn::in_process
