/*
 * Checks that the daemon's pipe name follows QIRVVPN_PIPE_NAME as it stands at the moment of the
 * call, with a fixed default when it is unset.
 */
#include "vpn/ipc.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace qirv::vpn {
namespace {

TEST(PipeName, EnvironmentOverridesTheDefaultUnchanged) {
    ::SetEnvironmentVariableW(L"QIRVVPN_PIPE_NAME", nullptr);
    EXPECT_EQ(daemon_pipe_name(), "\\\\.\\pipe\\qirvvpnd");
    ::SetEnvironmentVariableW(L"QIRVVPN_PIPE_NAME", L" \\\\.\\pipe\\other ");
    EXPECT_EQ(daemon_pipe_name(), " \\\\.\\pipe\\other ");
    ::SetEnvironmentVariableW(L"QIRVVPN_PIPE_NAME", L"");
    // Set but empty still counts as set, so the default does not step in.
    EXPECT_EQ(daemon_pipe_name(), "");
    // An unpaired surrogate is not Unicode: the variable counts as unset.
    const wchar_t broken[] = {L'p', 0xD800, L'x', 0};
    ::SetEnvironmentVariableW(L"QIRVVPN_PIPE_NAME", broken);
    EXPECT_EQ(daemon_pipe_name(), "\\\\.\\pipe\\qirvvpnd");
    ::SetEnvironmentVariableW(L"QIRVVPN_PIPE_NAME", L"\\\\.\\pipe\\caf\u00e9");
    // U+00E9 comes back as its two UTF-8 bytes, C3 A9.
    EXPECT_EQ(daemon_pipe_name(), "\\\\.\\pipe\\caf\xc3\xa9");
    ::SetEnvironmentVariableW(L"QIRVVPN_PIPE_NAME", nullptr);
}

}  // namespace
}  // namespace qirv::vpn
