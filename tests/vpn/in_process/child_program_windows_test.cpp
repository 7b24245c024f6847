/*
 * Checks the pid file's place and content on Windows: the default path through a write, a read and
 * a removal, then a path set by environment variable.
 */
#include "vpn/in_process/child_program.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>

namespace qirv::vpn::in_process {
namespace {

TEST(PidFileWindows, DefaultIsInTheTemporaryFolderAndHoldsOnlyTheDigits) {
    ::SetEnvironmentVariableW(L"QIRVVPN_OPENVPN_PIDFILE", nullptr);
    const auto path = pid_file_path(OPENVPN_PROGRAM);
    EXPECT_EQ(path, temp_folder() / "qirvvpn-openvpn.pid");
    write_pid_file(OPENVPN_PROGRAM, 812);
    // Binary mode keeps line endings untranslated, so a stray one would fail the comparison.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    EXPECT_EQ(text, "812");
    remove_pid_file(OPENVPN_PROGRAM, 812);
    EXPECT_FALSE(std::filesystem::exists(path));

    ::SetEnvironmentVariableW(L"QIRVVPN_OPENCONNECT_PIDFILE", L"rel\\occ.pid");
    // A relative path comes back as given, not made absolute.
    EXPECT_EQ(pid_file_path(OPENCONNECT_PROGRAM), std::filesystem::path(L"rel\\occ.pid"));
    ::SetEnvironmentVariableW(L"QIRVVPN_OPENCONNECT_PIDFILE", nullptr);
}

}  // namespace
}  // namespace qirv::vpn::in_process
