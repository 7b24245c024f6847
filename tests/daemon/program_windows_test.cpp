// The program itself under Windows: qirvvpnd.exe --console on a pipe of its own.

#include "hang_guard.h"
#include "runtime/runtime.h"
#include "vpn/daemon.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace qirv::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path program_path() {
    wchar_t self[MAX_PATH];
    // The count returned gives the string its length. The first parent_path drops the file name,
    // the second the tests folder.
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // build/<preset>/tests/qirv_daemon_tests.exe -> build/<preset>/src/qirvvpnd.exe
    return fs::path(std::wstring(self, n)).parent_path().parent_path() / "src" / "qirvvpnd.exe";
}

TEST(ProgramWindows, ConsoleModeServesThePipe) {
    // The process id gives each run its own pipe and log. The name is plain ASCII, so widening it
    // character by character for the environment is enough; the child inherits that environment.
    const std::string pipe = "\\\\.\\pipe\\qirv-program-" + std::to_string(::GetCurrentProcessId());
    const fs::path log = fs::temp_directory_path() / ("qirv-program-" + std::to_string(::GetCurrentProcessId()) + ".log");
    ::SetEnvironmentVariableW(L"QIRVVPN_PIPE_NAME", std::wstring(pipe.begin(), pipe.end()).c_str());
    ::SetEnvironmentVariableW(L"QIRV_LOG_STYLE", L"never");

    // The log handle reaches the child only if it is inheritable here and CreateProcessW is also
    // told to inherit handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = ::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = out;
    si.hStdOutput = out;
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi{};
    // The quotes keep a path with spaces in one piece. CreateProcessW may write into the command
    // line, so it gets the buffer of a local string and not a literal.
    std::wstring cmd = L"\"" + program_path().wstring() + L"\" --console";
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    ::CloseHandle(out);
    ::SetEnvironmentVariableW(L"QIRVVPN_PIPE_NAME", nullptr);

    vpn::VpnStatus st;
    {
        rt::Runtime rt(1);
        vpn::DaemonBackend b(pipe);
        (void)qirv::testing::eventually(
            [&] {
                st = rt.block_on(b.status());
                return st.state != vpn::ConnectionState::Error;
            },
            50ms);
    }
    EXPECT_EQ(st.state, vpn::ConnectionState::Disconnected) << (st.error ? *st.error : "");
    ::TerminateProcess(pi.hProcess, 0);
    ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::chrono::milliseconds(qirv::testing::HANG_GUARD).count()));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);

    // The log is read after the process has ended. TerminateProcess gives it no chance to shut
    // down in order, so only start-up lines are expected.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Windows refuses to delete a file that is still held open this way, so the stream is closed
    // before the remove below.
    in.close();
    // The run's first record names the program, its version and how it runs.
    EXPECT_NE(text.substr(0, text.find('\n')).find("qirvvpnd 0.1.2 starting in console mode"), std::string::npos)
        << text;
    EXPECT_NE(text.find("qirvvpnd listening on " + pipe + " (console mode)"), std::string::npos) << text;
    // With an error code the removal cannot throw, so a log left behind does not fail the test.
    std::error_code ignored;
    fs::remove(log, ignored);
}

}  // namespace
}  // namespace qirv::daemon
