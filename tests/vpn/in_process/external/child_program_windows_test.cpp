/*
 * Writes a pid file for the test process itself under a temporary state folder, reads it back byte
 * for byte and removes it, then checks that an environment variable overrides the default path.
 */
#include "vpn/in_process/external/child_program.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>

namespace qirv::vpn::in_process {
namespace {

TEST(PidFileWindows, DefaultIsInTheStateFolderAndHoldsThePidAndItsStartTime) {
    const auto state = std::filesystem::temp_directory_path() / ("qirv-state-" + std::to_string(::GetCurrentProcessId()));
    ::SetEnvironmentVariableW(L"QIRVVPN_STATE_DIR", state.c_str());
    ::SetEnvironmentVariableW(L"QIRVVPN_OPENVPN_PIDFILE", nullptr);
    const auto path = pid_file_path(OPENVPN_PROGRAM);
    EXPECT_EQ(path, state / "qirvvpn-openvpn.pid");
    const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
    const auto start = process_start_time(self);
    ASSERT_TRUE(start);
    // Pid 0 gives no start time at all, not a zero.
    EXPECT_EQ(process_start_time(0), std::nullopt);
    write_pid_file(OPENVPN_PROGRAM, self);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Windows will not delete a file while this stream holds it open, so it is closed before
    // remove_pid_file.
    in.close();
    EXPECT_EQ(text, std::to_string(self) + " " + std::to_string(*start));
    remove_pid_file(OPENVPN_PROGRAM, self);
    EXPECT_FALSE(std::filesystem::exists(path));

    ::SetEnvironmentVariableW(L"QIRVVPN_OPENCONNECT_PIDFILE", L"rel\\occ.pid");
    // The relative path comes back as given, not joined to the state folder, which is still set
    // here.
    EXPECT_EQ(pid_file_path(OPENCONNECT_PROGRAM), std::filesystem::path(L"rel\\occ.pid"));
    ::SetEnvironmentVariableW(L"QIRVVPN_OPENCONNECT_PIDFILE", nullptr);
    ::SetEnvironmentVariableW(L"QIRVVPN_STATE_DIR", nullptr);
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
}

}  // namespace
}  // namespace qirv::vpn::in_process
