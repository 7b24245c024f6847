// What an uninstall runs once the daemon has stopped (qirvvpnd
// --restore-system), after a stop that kept the kill switch's lockdown for
// the next start: the client's namespace as before the first connect, the
// state folder gone.

#include "hostile_servers.h"

#include <nlohmann/json.hpp>

namespace qirv::daemon {
namespace {

using namespace hostile;

class Removal : public HostileServers {
protected:
    // qirvvpnd --restore-system in the client's namespace, with its own
    // resolv.conf as the daemon had it: its exit code, and what it printed.
    std::pair<int, std::string> restore_system() {
        const auto out = dir_ / "restore-system.out";
        auto argv = client_.exec({});
        for (const char* a : {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                              "mount --bind \"$0\" /etc/resolv.conf && "
                              "exec env QIRVVPN_STATE_DIR=\"$2\" QIRV_LOG_STYLE=never \"$1\" --restore-system"})
            argv.push_back(a);
        argv.push_back(resolv_.string());
        argv.push_back(QIRVVPND_PATH);
        argv.push_back(state_.string());
        const int code = nn::run(argv, out.string());
        return {code, e2e::read_text(out)};
    }

    bool lockdown_in_force() { return nn::run(client_.exec({"nft", "list", "table", "inet", KILL_SWITCH_TABLE})) == 0; }

    void kill_daemon() {
        ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
        nn::wait_exit(daemon_);
        daemon_ = -1;
    }

    void stop_daemon() {
        ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
        int exit_status = 0;
        const bool ended = eventually([&] { return ::waitpid(daemon_, &exit_status, WNOHANG) == daemon_; }, 20ms);
        ASSERT_TRUE(ended) << "SIGTERM did not end the daemon\n" << log_tail();
        daemon_ = -1;
        EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << "the daemon ended with " << exit_status;
    }

    // The kinds of the entries in the record, "lockdown (kept)" for a lockdown
    // the next start is to take over.
    std::vector<std::string> recorded() {
        const auto text = e2e::read_text(state_ / "engine-changes.json");
        const auto record = nlohmann::json::parse(text, nullptr, false);
        std::vector<std::string> kinds;
        if (!record.is_object()) return {"unreadable: " + text};
        for (const auto& e : record["entries"])
            kinds.push_back(e["kind"].get<std::string>() + (e["keep"] == true ? " (kept)" : ""));
        return kinds;
    }

    // Connected with the kill switch on, then the daemon killed: its changes
    // and its lockdown stay, recorded.
    void crash_while_connected() {
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
        ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194)))), "ok") << log_tail();
        ASSERT_NO_FATAL_FAILURE(kill_daemon());
        ASSERT_TRUE(lockdown_in_force());
    }

    // The removal: exit 0, nothing of ours left in force, the state folder
    // gone, the namespace as `before`.
    void expect_removed(const std::string& before, const std::string& when) {
        const auto [code, printed] = restore_system();
        EXPECT_EQ(code, 0) << when << "\n" << printed;
        EXPECT_FALSE(lockdown_in_force()) << when << "\n" << printed;
        EXPECT_FALSE(fs::exists(state_)) << when << "\n" << printed;
        EXPECT_NE(printed.find("qirvvpnd: the system is as it was before the product; removing the state folder"),
                  std::string::npos)
            << when << "\n" << printed;
        expect_as_before(before, when);
    }
};

TEST_F(Removal, PutsBackTheLockdownAStoppedDaemonKeptAndRemovesTheStateFolder) {
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    // A crash leaves the lockdown; the next start takes it over and keeps it
    // until a connect or the switch turned off, across its own stop too.
    ASSERT_NO_FATAL_FAILURE(crash_while_connected());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    ASSERT_TRUE(lockdown_in_force()) << "the stop lifted the lockdown: the case proves nothing\n" << log_tail();
    ASSERT_EQ(recorded(), std::vector<std::string>{"lockdown (kept)"});
    ASSERT_NO_FATAL_FAILURE(expect_removed(before, "the removal after a stop that kept the lockdown"));

    // Run again with nothing left: nothing to do, and no folder made.
    const auto [again, second] = restore_system();
    EXPECT_EQ(again, 0) << second;
    EXPECT_FALSE(fs::exists(state_)) << second;
}

TEST_F(Removal, PutsBackEverythingADaemonKilledWhileConnectedLeft) {
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0", {"dhcp-option DNS 10.8.0.1"}));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    ASSERT_NO_FATAL_FAILURE(crash_while_connected());
    const auto left = recorded();
    EXPECT_GT(left.size(), 1u) << "only the lockdown was left: the case proves less";
    ASSERT_NO_FATAL_FAILURE(expect_removed(before, "the removal after a crash (it left " + ::testing::PrintToString(left) + ")"));
}

}  // namespace
}  // namespace qirv::daemon
