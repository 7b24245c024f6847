// Every account may read any process's command line (/proc/<pid>/cmdline),
// though not the working folder of another account's process. openvpn and
// openconnect, which qirvvpnd as root runs for an account, show there
// neither the VPN user name nor the name of their run folder: their options
// are in files in the run folder, their working folder, named relatively.

#include "case_names.h"
#include "hostile_servers.h"

#include <climits>

namespace qirv::daemon {
namespace {

using namespace hostile;

// The command line's words, each followed by a blank.
std::string command_line(pid_t pid) {
    std::string text = e2e::read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// Where /proc/<pid>/cwd points, or nothing when it cannot be read.
std::string working_folder(pid_t pid) {
    char target[PATH_MAX] = {};
    const auto n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

struct ProgramCase {
    const char* name;
    bool openconnect;
    const char* pidfile;
    // What the command line does show (the control that it was read).
    const char* shown;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class ProgramCommandLines : public HostileServers, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramCommandLines, ShowNeitherTheUserNameNorTheRunFolder) {
    const auto& c = GetParam();
    if (c.openconnect) {
        ASSERT_NO_FATAL_FAILURE(start_ocserv(4443, "10.10.0.0"));
    } else {
        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
    }
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_EQ(connect_as(NOBODY, c.openconnect ? openconnect(4443) : openvpn(profile(remote(1194)))), "ok")
        << log_tail();

    const pid_t pid = program_pid(c.pidfile);
    ASSERT_GT(pid, 0);
    const auto runs = std::vector<fs::path>(fs::directory_iterator(state_ / "runs"), fs::directory_iterator());
    ASSERT_EQ(runs.size(), 1u);
    const std::string folder = runs[0].filename().string();
    // The names are relative to this.
    EXPECT_EQ(working_folder(pid), fs::canonical(runs[0]).string());

    bool as_other = false;
    const auto seen = qirv::testing::as_account(
        OTHER_ACCOUNT, [&] { return std::pair{command_line(pid), working_folder(pid)}; }, &as_other);
    ASSERT_TRUE(as_other);
    EXPECT_NE(seen.first.find(c.shown), std::string::npos) << "read as another account: " << seen.first;
    EXPECT_NE(command_line(pid).find(c.shown), std::string::npos) << "read as root: " << command_line(pid);
    EXPECT_EQ(seen.first.find(USER), std::string::npos) << "shows the user name: " << seen.first;
    EXPECT_EQ(seen.first.find(folder), std::string::npos) << "shows the run folder: " << seen.first;
    EXPECT_EQ(seen.first.find(state_.string()), std::string::npos) << "shows the state folder: " << seen.first;
    EXPECT_EQ(seen.second, "") << "another account reads the working folder";
    disconnect();
}

const ProgramCase PROGRAM_CASES[] = {
    {"openconnect", true, "qirvvpn-openconnect.pid", "10.77.0.2:4443"},
    {"openvpn", false, "qirvvpn-openvpn.pid", "--config client.ovpn "},
};

INSTANTIATE_TEST_SUITE_P(Programs, ProgramCommandLines, ::testing::ValuesIn(PROGRAM_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon
