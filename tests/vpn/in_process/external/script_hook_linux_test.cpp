// The script openconnect runs in vpnc-script's place and the `ip` it puts
// first on vpnc-script's PATH, run for real against stand-ins.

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

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

class ScriptHook : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs `program args` under sh with `env` added; its exit code and output.
    std::pair<std::uint32_t, std::string> run(std::vector<std::string> args,
                                              std::vector<std::pair<std::string, std::string>> env = {}) {
        platform::ProcessCommand c;
        c.program = "/usr/bin/env";
        for (const auto& [k, v] : env) c.args.push_back(k + "=" + v);
        c.args.push_back("/bin/sh");
        c.args.insert(c.args.end(), args.begin(), args.end());
        auto r = platform::system_process_runner()->run(c);
        if (!r) return {255, r.error().message};
        return {r->exit_code, r->stdout_bytes};
    }

    const fs::path dir_ = fs::path("/tmp") / ("qirv-hook-" + std::to_string(::getpid()));
};

TEST_F(ScriptHook, OurIpMarksOnlyTheRoutesVpncScriptAdds) {
    write_script(dir_ / "real-ip", "#!/bin/sh\necho \"$@\"\n");
    write_script(dir_ / "bin" / "ip", ip_wrapper_text(dir_ / "real-ip"));
    struct Case {
        std::vector<std::string> args;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {{"route", "add", "10.0.0.0/8", "via", "10.77.0.1"}, "route add 10.0.0.0/8 via 10.77.0.1 proto 76"},
        {{"-6", "route", "add", "default", "dev", "qirv-occ0", "metric", "1"},
         "-6 route add default dev qirv-occ0 metric 1 proto 76"},
        {{"-4", "route", "add", "10.77.0.2", "via", "10.77.0.1", "dev", "eth0", "proto", "dhcp"},
         "-4 route add 10.77.0.2 via 10.77.0.1 dev eth0 proto dhcp proto 76"},
        {{"route", "replace", "default", "dev", "qirv-occ0"}, "route replace default dev qirv-occ0 proto 76"},
        {{"route", "del", "10.0.0.0/8"}, "route del 10.0.0.0/8"},
        {{"route", "flush", "cache"}, "route flush cache"},
        {{"-4", "route", "show", "to", "10.77.0.2"}, "-4 route show to 10.77.0.2"},
        {{"link", "set", "dev", "route", "add"}, "link set dev route add"},
        {{"addr", "add", "10.10.0.2/32", "dev", "qirv-occ0"}, "addr add 10.10.0.2/32 dev qirv-occ0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {(dir_ / "bin" / "ip").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto [code, out] = run(args);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(out, c.seen + "\n");
    }
}

TEST_F(ScriptHook, ReadyOnlyOnceVpncScriptHasSetAConnectionUp) {
    // The stand-in for vpnc-script says which ip it would use and ends as told.
    write_script(dir_ / "vpnc-script", "#!/bin/sh\ncommand -v ip\necho \"reason $reason\"\nexit \"$STATUS\"\n");
    write_script(dir_ / "bin" / "ip", "#!/bin/sh\n");
    const std::string ready = "qirvvpn: tunnel set up 0123";
    std::ofstream(dir_ / "hook") << script_hook_text(dir_ / "bin", (dir_ / "vpnc-script").string(), ready);
    struct Case {
        std::string reason, status;
        std::uint32_t code;
        bool ready;
    };
    const std::vector<Case> cases = {
        {"connect", "0", 0, true},
        {"connect", "1", 1, false},
        {"disconnect", "0", 0, false},
        {"reconnect", "0", 0, false},
    };
    for (const auto& c : cases) {
        auto [code, out] = run({(dir_ / "hook").string()}, {{"reason", c.reason}, {"STATUS", c.status}});
        EXPECT_EQ(code, c.code) << c.reason << c.status;
        std::string expected = (dir_ / "bin" / "ip").string() + "\nreason " + c.reason + "\n";
        if (c.ready) expected += ready + "\n";
        EXPECT_EQ(out, expected) << c.reason << c.status;
    }
}

TEST_F(ScriptHook, InstalledPrivatelyInTheRunFolder) {
    if (!fs::exists(std::string(VPNC_SCRIPT))) GTEST_SKIP() << "needs vpnc-script";
    const auto run_dir = dir_ / "run";
    fs::create_directory(run_dir);
    auto hook = install_script_hook(run_dir);
    ASSERT_TRUE(hook) << hook.error().message;
    ASSERT_TRUE(*hook);
    EXPECT_EQ((*hook)->script_arg, "--script=/bin/sh '" + (run_dir / "connect-script").string() + "'");
    EXPECT_TRUE((*hook)->ready_line.starts_with("qirvvpn: tunnel set up "));
    EXPECT_EQ((*hook)->ready_line.size(), std::string("qirvvpn: tunnel set up ").size() + 32);
    struct stat st {};
    ASSERT_EQ(::stat((run_dir / "bin" / "ip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((run_dir / "connect-script").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(read_text(run_dir / "connect-script").find((*hook)->ready_line), std::string::npos);
    // Each run's line is its own.
    const auto other_dir = dir_ / "other";
    fs::create_directory(other_dir);
    auto other = install_script_hook(other_dir);
    ASSERT_TRUE(other && *other);
    EXPECT_NE((*other)->ready_line, (*hook)->ready_line);
}

}  // namespace
}  // namespace qirv::vpn::in_process
