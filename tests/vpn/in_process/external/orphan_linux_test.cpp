/*
 * Exercises the pid files that let a later start find and end an openvpn or openconnect left over
 * from an unclean exit. A record is the process id and its start time; clean-up kills only when
 * both the image name and the start time match a live process, and otherwise discards the record.
 * Most cases run against scripted process tools that log the calls made to them, while others
 * start real children and check how they ended. The fixture points the environment variables that
 * decide the paths at a private folder, so the code under test must read them after the fixture is
 * built.
 */
#include "vpn/in_process/external/orphan.h"

#include "hang_guard.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using qirv::testing::eventually;

// Stands in for the system's process table: answers come from `live`, and a kill is only noted, so
// tests can use made-up process ids without touching a real process.
class FakeTools final : public ProcessTools {
public:
    struct Process {
        std::string image;
        std::uint64_t start_time = 0;
    };
    std::map<std::uint32_t, Process> live;
    // Questions about the image and kills, in the order they were made. Start time lookups are not
    // noted, so the expected lists below don't show them.
    std::vector<std::string> calls;
    bool is_live_image(std::uint32_t pid, std::string_view image) override {
        calls.push_back("ask " + std::to_string(pid) + " " + std::string(image));
        auto it = live.find(pid);
        return it != live.end() && it->second.image == image;
    }
    std::optional<std::uint64_t> start_time(std::uint32_t pid) override {
        auto it = live.find(pid);
        // An id that isn't in the table has no start time, as with a process that has already
        // ended.
        if (it == live.end()) return std::nullopt;
        return it->second.start_time;
    }
    void kill_tree(std::uint32_t pid) override { calls.push_back("kill " + std::to_string(pid)); }
};

// A child that runs `sleep` under the image name `image` (a copy of the
// program), so the clean-up can recognise it.
pid_t start_as(const fs::path& dir, const std::string& image) {
    const fs::path program = dir / image;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), image.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

// Waits for the child's end: whether SIGKILL ended it. Its own `sleep 30`
// ends it anyway, well within HANG_GUARD.
bool killed(pid_t child) {
    // The wait also reaps the child. Until then its id stays taken, so the kill can't have hit a
    // later process with the same number.
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Sets the paths through environment variables, which belong to the whole process; tests that
// change or unset one rely on the next constructor setting it again.
class PidFileTest : public ::testing::Test {
protected:
    PidFileTest() {
        // Process id plus test name keeps runs side by side, and the tests of one run, out of each
        // other's folders.
        dir_ = fs::temp_directory_path() / ("qirv-pid-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that died before its destructor may have left under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ovpn_ = dir_ / "ovpn.pid";
        occ_ = dir_ / "occ.pid";
        state_ = dir_ / "state";
        ::setenv("QIRVVPN_OPENVPN_PIDFILE", ovpn_.c_str(), 1);
        ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", occ_.c_str(), 1);
        ::setenv("QIRVVPN_STATE_DIR", state_.c_str(), 1);
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    ~PidFileTest() override {
        ::unsetenv("QIRVVPN_OPENVPN_PIDFILE");
        ::unsetenv("QIRVVPN_OPENCONNECT_PIDFILE");
        ::unsetenv("QIRVVPN_STATE_DIR");
        ::unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }
    // The text a pid file is expected to hold, such as "812 5000". The start time is read from the
    // system, so the process must be alive when this is called.
    static std::string record(std::uint32_t pid) {
        return std::to_string(pid) + " " + std::to_string(process_start_time(pid).value());
    }
    static void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Runs both clean-ups as one step, openvpn first; the expected call lists depend on that
    // order. Returns all that was written to stderr, so an empty string means that neither logged.
    std::string cleanup_logged(ProcessTools& tools) {
        ::testing::internal::CaptureStderr();
        cleanup_openvpn_orphan(tools);
        cleanup_openconnect_orphan(tools);
        return ::testing::internal::GetCapturedStderr();
    }

    fs::path dir_, ovpn_, occ_, state_;
};

TEST_F(PidFileTest, PathComesFromTheVariableOrTheStateFolder) {
    EXPECT_EQ(pid_file_path(OPENVPN_PROGRAM), ovpn_);
    ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", "rel/occ.pid", 1);
    // A relative path is used just as given, without being joined to the state folder.
    EXPECT_EQ(pid_file_path(OPENCONNECT_PROGRAM), fs::path("rel/occ.pid"));
    ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", "/tmp/\xff.pid", 1);
    // The byte 0xff can't occur in UTF-8, so the variable's value is passed over and the default
    // name in the state folder is used.
    EXPECT_EQ(pid_file_path(OPENCONNECT_PROGRAM), state_ / "qirvvpn-openconnect.pid");
    ::unsetenv("QIRVVPN_OPENVPN_PIDFILE");
    EXPECT_EQ(pid_file_path(OPENVPN_PROGRAM), state_ / "qirvvpn-openvpn.pid");
}

TEST_F(PidFileTest, WriteReplacesAndRemoveOnlyTakesItsOwn) {
    // Two live processes: this one and its parent.
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto parent = static_cast<std::uint32_t>(::getppid());
    write_pid_file(OPENVPN_PROGRAM, self);
    write_pid_file(OPENVPN_PROGRAM, parent);
    // The second write replaced the first record instead of adding to it.
    EXPECT_EQ(get(ovpn_), record(parent));
    // A supervisor whose child was superseded leaves the newer child's file.
    remove_pid_file(OPENVPN_PROGRAM, self);
    EXPECT_TRUE(fs::exists(ovpn_));
    remove_pid_file(OPENVPN_PROGRAM, parent);
    EXPECT_FALSE(fs::exists(ovpn_));
    ::testing::internal::CaptureStderr();
    // Removing a file that is already gone is not an error and must stay silent.
    remove_pid_file(OPENVPN_PROGRAM, parent);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PidFileTest, TheDefaultPlaceIsTheRootOnlyStateFolder) {
    ::unsetenv("QIRVVPN_OPENVPN_PIDFILE");
    const auto self = static_cast<std::uint32_t>(::getpid());
    write_pid_file(OPENVPN_PROGRAM, self);
    // Looked at with lstat, which doesn't follow links: a link to a folder would fail the S_ISDIR
    // check.
    struct stat st {};
    ASSERT_EQ(::lstat(state_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Others may pass through (to a run folder) but the file is root's alone.
    EXPECT_EQ(st.st_mode & 0777, 0711u);
    ASSERT_EQ(::lstat((state_ / "qirvvpn-openvpn.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(get(state_ / "qirvvpn-openvpn.pid"), record(self));
    remove_pid_file(OPENVPN_PROGRAM, self);
    EXPECT_FALSE(fs::exists(state_ / "qirvvpn-openvpn.pid"));
}

TEST_F(PidFileTest, WriteIntoAMissingFolderWarns) {
    ::setenv("QIRVVPN_OPENVPN_PIDFILE", (dir_ / "no" / "such.pid").c_str(), 1);
    ::testing::internal::CaptureStderr();
    // The parent folder is missing and the failure comes out as a warning, not as an exception.
    // The system's reason follows the last colon and isn't compared.
    write_pid_file(OPENVPN_PROGRAM, 5);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("VPN(ovpn): could not write pidfile " + (dir_ / "no" / "such.pid").string() + ": "),
              std::string::npos)
        << logged;
}

TEST_F(PidFileTest, CleanupEndsOnlyALiveProgramOfTheRightImageAndStartTime) {
    FakeTools tools;
    tools.live = {{812, {"openvpn", 5000}}, {77, {"openvpn", 9}}};
    // The trailing line break is accepted, as is the plus sign in the record below.
    put(ovpn_, "812 5000\r\n");
    put(occ_, "+77 9");  // alive, but as another program
    std::string logged = cleanup_logged(tools);
    // Pid 812 matches in image and start time and is killed. Pid 77 runs as openvpn, not
    // openconnect, so it is asked about and spared. Both files are removed either way.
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

    // The right image under a reused process id: another program, left alone.
    tools.calls.clear();
    // The image still matches, but the live process started at 5000 and the record says 4999, so
    // there is no kill.
    put(ovpn_, "812 4999");
    logged = cleanup_logged(tools);
    EXPECT_EQ(tools.calls, (std::vector<std::string>{"ask 812 openvpn"}));
    EXPECT_NE(logged.find("VPN(ovpn): stale pidfile " + ovpn_.string() + " (pid 812 is not a live openvpn of ours)"),
              std::string::npos)
        << logged;
    EXPECT_FALSE(fs::exists(ovpn_));
}

TEST_F(PidFileTest, LinksAndTheOldPlaceAreNotLookedAt) {
    FakeTools tools;
    tools.live = {{812, {"openvpn", 5000}}};
    // A link to a record, where the pid file would be: not followed.
    put(dir_ / "elsewhere", "812 5000");
    fs::create_symlink(dir_ / "elsewhere", ovpn_);
    EXPECT_EQ(cleanup_logged(tools), "");
    EXPECT_TRUE(tools.calls.empty());
    EXPECT_TRUE(fs::is_symlink(ovpn_));
    // The temporary folder, where any account could write, is no pid file's place.
    ::unsetenv("QIRVVPN_OPENVPN_PIDFILE");
    // TMPDIR points at the fixture's folder, so this lands there, while the default path is now in
    // the state folder.
    put(fs::temp_directory_path() / "qirvvpn-openvpn.pid", "812 5000");
    EXPECT_EQ(cleanup_logged(tools), "");
    EXPECT_TRUE(tools.calls.empty());
}

TEST_F(PidFileTest, CleanupEndsARealChildOnlyWithItsStartTime) {
    auto tools = system_process_tools();
    const pid_t child = start_as(dir_, "openvpn");
    ASSERT_GT(child, 0);
    const auto pid = static_cast<std::uint32_t>(child);
    // Right after the fork the child still runs the test's own image; it bears the new name only
    // once execl has succeeded.
    ASSERT_TRUE(eventually([&] { return tools->is_live_image(pid, "openvpn"); }));
    const auto start = process_start_time(pid);
    ASSERT_TRUE(start);
    // One tick off: not our child, left running.
    put(ovpn_, std::to_string(child) + " " + std::to_string(*start + 1));
    std::string logged = cleanup_logged(*tools);
    EXPECT_NE(logged.find("VPN(ovpn): stale pidfile " + ovpn_.string() + " (pid " + std::to_string(pid) +
                          " is not a live openvpn of ours)"),
              std::string::npos)
        << logged;
    // With WNOHANG, 0 means that the child exists and has not ended, so the clean-up left it
    // running.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);
    // Writes the true start time for the same child, so the one tick is all that separates this
    // outcome from the one before.
    write_pid_file(OPENVPN_PROGRAM, pid);
    logged = cleanup_logged(*tools);
    EXPECT_NE(logged.find("VPN(ovpn): taskkill issued for orphan " + std::to_string(pid)), std::string::npos) << logged;
    EXPECT_TRUE(killed(child));
    EXPECT_FALSE(fs::exists(ovpn_));
}

TEST_F(PidFileTest, MalformedUnreadableAndMissingFiles) {
    FakeTools tools;
    // In turn: negative id, trailing letter, empty file, 2^32 (one more than 32 bits hold), no
    // start time, a start time that is no number, a third field, and a negative id with a valid
    // start time.
    for (std::string bad : {"-5", "12a", "", "4294967296", "812", "812 x", "812 5 6", "-5 7"}) {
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
    // Covers the whole test: no malformed record led to a question about a process, let alone a
    // kill.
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
    EXPECT_TRUE(eventually([&] { return tools->is_live_image(static_cast<std::uint32_t>(child), "sleep"); }));
    // The name must match in full; a leading part of it is not enough.
    EXPECT_FALSE(tools->is_live_image(static_cast<std::uint32_t>(child), "slee"));
    EXPECT_FALSE(tools->is_live_image(static_cast<std::uint32_t>(child), "openvpn"));
    tools->kill_tree(static_cast<std::uint32_t>(child));
    int status = 0;
    // The test is the parent, so it has to collect the child itself; the status then tells an end
    // by SIGKILL from sleep running out by itself.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace qirv::vpn::in_process
