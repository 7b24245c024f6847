/*
 * Tests the pid files kept for VPN child processes and the cleanup of processes left by an earlier
 * run. The fixture points two environment variables at files in a folder of its own, so the
 * functions under test read, write and delete real files there, while a fake stands in for the
 * process table and records what it is asked. The last test leaves the fixture aside and has the
 * system's own tools recognise and kill a forked process. The variables are process-wide, so the
 * fixture's tests must not overlap within one process.
 */
#include "vpn/in_process/orphan.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;

// Questions and kills go into one list, so a test can check that the image was confirmed before
// the kill.
class FakeTools final : public ProcessTools {
public:
    std::map<std::uint32_t, std::string> live;  // pid -> image
    std::vector<std::string> calls;
    bool is_live_image(std::uint32_t pid, std::string_view image) override {
        calls.push_back("ask " + std::to_string(pid) + " " + std::string(image));
        auto it = live.find(pid);
        return it != live.end() && it->second == image;
    }
    void kill_tree(std::uint32_t pid) override { calls.push_back("kill " + std::to_string(pid)); }
};

class PidFileTest : public ::testing::Test {
protected:
    PidFileTest() {
        // Process id and test name together keep test processes running side by side out of each
        // other's folder. The folder is cleared first because a reused pid could bring back files
        // of an aborted run.
        dir_ = fs::temp_directory_path() / ("qirv-pid-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ovpn_ = dir_ / "ovpn.pid";
        occ_ = dir_ / "occ.pid";
        ::setenv("QIRVVPN_OPENVPN_PIDFILE", ovpn_.c_str(), 1);
        ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", occ_.c_str(), 1);
    }
    ~PidFileTest() override {
        ::unsetenv("QIRVVPN_OPENVPN_PIDFILE");
        ::unsetenv("QIRVVPN_OPENCONNECT_PIDFILE");
        fs::remove_all(dir_);
    }
    static void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Runs openvpn before openconnect, an order the expected call lists rely on, and returns what
    // both wrote to stderr.
    std::string cleanup_logged(ProcessTools& tools) {
        ::testing::internal::CaptureStderr();
        cleanup_openvpn_orphan(tools);
        cleanup_openconnect_orphan(tools);
        return ::testing::internal::GetCapturedStderr();
    }

    fs::path dir_, ovpn_, occ_;
};

TEST_F(PidFileTest, PathComesFromTheVariableOrTheTemporaryFolder) {
    EXPECT_EQ(pid_file_path(OPENVPN_PROGRAM), ovpn_);
    ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", "rel/occ.pid", 1);
    // A relative path is taken as it stands, not resolved against the temporary folder.
    EXPECT_EQ(pid_file_path(OPENCONNECT_PROGRAM), fs::path("rel/occ.pid"));
    ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", "/tmp/\xff.pid", 1);
    // The byte 0xff cannot occur in UTF-8, so this value is passed over and the default name
    // applies, just as for an unset variable.
    EXPECT_EQ(pid_file_path(OPENCONNECT_PROGRAM), temp_folder() / "qirvvpn-openconnect.pid");
    ::unsetenv("QIRVVPN_OPENVPN_PIDFILE");
    EXPECT_EQ(pid_file_path(OPENVPN_PROGRAM), temp_folder() / "qirvvpn-openvpn.pid");
}

TEST_F(PidFileTest, WriteReplacesAndRemoveOnlyTakesItsOwn) {
    write_pid_file(OPENVPN_PROGRAM, 81234);
    // The shorter number matters: written over "81234" without truncating, "812" would leave
    // "81234" in the file.
    write_pid_file(OPENVPN_PROGRAM, 812);
    EXPECT_EQ(get(ovpn_), "812");
    // A supervisor whose child was superseded leaves the newer child's file.
    remove_pid_file(OPENVPN_PROGRAM, 81234);
    EXPECT_TRUE(fs::exists(ovpn_));
    remove_pid_file(OPENVPN_PROGRAM, 812);
    EXPECT_FALSE(fs::exists(ovpn_));
    ::testing::internal::CaptureStderr();
    // The file is already gone here, which must not produce a warning.
    remove_pid_file(OPENVPN_PROGRAM, 812);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PidFileTest, WriteIntoAMissingFolderWarns) {
    ::setenv("QIRVVPN_OPENVPN_PIDFILE", (dir_ / "no" / "such.pid").c_str(), 1);
    ::testing::internal::CaptureStderr();
    write_pid_file(OPENVPN_PROGRAM, 5);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("VPN(ovpn): could not write pidfile " + (dir_ / "no" / "such.pid").string() + ": "),
              std::string::npos)
        << logged;
}

TEST_F(PidFileTest, CleanupEndsOnlyALiveProgramOfTheRightImage) {
    FakeTools tools;
    tools.live = {{812, "openvpn"}, {77, "openvpn"}};
    // A trailing line break and a leading plus sign are both accepted, so these texts read as 812
    // and 77.
    put(ovpn_, "812\r\n");
    put(occ_, "+77");  // alive, but as another program
    std::string logged = cleanup_logged(tools);
    // Pid 77 lives as openvpn but is asked about as openconnect. The answer is no, so no "kill 77"
    // follows.
    EXPECT_EQ(tools.calls, (std::vector<std::string>{"ask 812 openvpn", "kill 812", "ask 77 openconnect"}));
    EXPECT_NE(logged.find("VPN(ovpn): orphaned openvpn pid 812 survived a previous unclean exit \xe2\x80\x94 terminating"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("VPN(ovpn): taskkill issued for orphan 812"), std::string::npos) << logged;
    EXPECT_NE(logged.find("VPN(occ): stale pidfile " + occ_.string() + " (pid 77 is not a live openconnect of ours)"),
              std::string::npos)
        << logged;
    EXPECT_FALSE(fs::exists(ovpn_));
    EXPECT_FALSE(fs::exists(occ_));
}

TEST_F(PidFileTest, MalformedUnreadableAndMissingFiles) {
    FakeTools tools;
    // A minus sign, trailing letters, an empty file, and 2^32, which is one more than a 32-bit pid
    // can hold.
    for (std::string bad : {"-5", "12a", "", "4294967296"}) {
        put(ovpn_, bad);
        std::string logged = cleanup_logged(tools);
        EXPECT_NE(logged.find("VPN(ovpn): discarding malformed pidfile " + ovpn_.string()), std::string::npos) << bad;
        EXPECT_FALSE(fs::exists(ovpn_)) << bad;
    }
    // Not UTF-8: left alone and not logged.
    put(ovpn_, "81\xff");
    EXPECT_EQ(cleanup_logged(tools), "");
    EXPECT_TRUE(fs::exists(ovpn_));
    fs::remove(ovpn_);
    // No files at all: nothing asked, nothing logged, nothing created.
    EXPECT_EQ(cleanup_logged(tools), "");
    // The list spans the whole test, so the malformed files above led to no question or kill
    // either.
    EXPECT_TRUE(tools.calls.empty());
    EXPECT_FALSE(fs::exists(ovpn_));
    EXPECT_FALSE(fs::exists(occ_));
}

TEST(ProcTools, RecognisesAndEndsARealProcessTree) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto tools = system_process_tools();
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        // Until exec has replaced it, the child still runs the test's own image. Polling up to 200
        // times, 10 ms apart, gives it about two seconds.
        seen = tools->is_live_image(static_cast<std::uint32_t>(child), "sleep");
        if (!seen) ::usleep(10000);
    }
    EXPECT_TRUE(seen);
    // A mere prefix of the image name must not match.
    EXPECT_FALSE(tools->is_live_image(static_cast<std::uint32_t>(child), "slee"));
    EXPECT_FALSE(tools->is_live_image(static_cast<std::uint32_t>(child), "openvpn"));
    tools->kill_tree(static_cast<std::uint32_t>(child));
    int status = 0;
    // The child has to be still unreaped at this point; had kill_tree waited for it, waitpid would
    // fail. The signal check tells a kill from sleep ending by itself after 30 seconds.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace qirv::vpn::in_process
