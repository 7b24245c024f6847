/*
 * Starts the running test program again with CreateProcessW and collects its exit code from the
 * process handle. The extra variable is set in this process just around the start, since the child
 * takes its environment from here. wait() blocks without limit, closes the handle and keeps the
 * code for later calls; the destructor relies on it to release the handle.
 */
#include "store/child_process.h"

#include <windows.h>

namespace qirv::store::test {
namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    // The first call has no buffer and returns the length needed. As the input length is explicit,
    // no terminator is counted.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& env_name,
                           const std::string& env_value) {
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A result equal to the buffer size means that the path was cut off, so no child is started.
    if (length == 0 || length == MAX_PATH) return;
    // Arguments without blanks or quotes only: enough for these tests.
    std::wstring command_line = L"\"" + std::wstring(self, length) + L"\"";
    for (const auto& a : args) command_line += L" " + widen(a);
    // The child inherits this process's environment.
    const std::wstring name = widen(env_name);
    ::SetEnvironmentVariableW(name.c_str(), widen(env_value).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, hence the mutable data() of a local string.
    started_ = ::CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &info) != 0;
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    if (!started_) return;
    ::CloseHandle(info.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
}

int ChildProcess::wait() {
    if (!started_ || waited_) return exit_code_;
    waited_ = true;
    HANDLE process = reinterpret_cast<HANDLE>(handle_);
    DWORD code = 0;
    if (::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code))
        exit_code_ = static_cast<int>(code);
    ::CloseHandle(process);
    return exit_code_;
}

ChildProcess::~ChildProcess() { wait(); }

}  // namespace qirv::store::test
