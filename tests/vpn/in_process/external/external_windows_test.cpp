// The OpenVPN bring-up on Windows, under wine: cmd.exe stands in for the
// program (it ends at once, its standard input being the null device), so
// the private run folder, the files in it, the start in that folder and the
// clean-up after an early exit run for real.

#include "platform/process.h"
#include "runtime/runtime.h"
#include "vpn/in_process/external/external.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What failed starts left behind, looked at the moment each returned.
struct LeftBehind {
    std::vector<std::string> errors, pid_files, folders;
};
asio::awaitable<LeftBehind> failed_starts(rt::Runtime& rt, fs::path dir, int n) {
    LeftBehind left;
    for (int round = 0; round < n; ++round) {
        // Arguments are named first: this compiler mishandles temporaries in
        // a co_await's call.
        OpenVpnConfig config{"client\n", "alice", "s3cret"};
        BringUpContext ctx;
        ctx.executor = rt.executor();
        ctx.deadline = rt::deadline_after(20s);
        ctx.counters = std::make_shared<ByteCounters>();
        auto h = co_await bring_up_openvpn(std::move(config), std::move(ctx));
        const std::string at = "after start " + std::to_string(round);
        if (h)
            left.errors.push_back(at + ": came up");
        else if (h.error().message.rfind("openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(", 0) != 0)
            left.errors.push_back(at + ": " + h.error().message);
        if (fs::exists(dir / "openvpn.pid")) left.pid_files.push_back(at);
        if (!fs::is_empty(dir / "state" / "runs")) left.folders.push_back(at);
    }
    co_return left;
}

TEST(WindowsExternal, OpenVpnThatEndsAtOnceLeavesNothing) {
    const fs::path dir = fs::temp_directory_path() / ("qirv-ext-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    // The temporary folder is put back afterwards: later tests write there.
    struct Restore {
        std::wstring tmp = get(L"TMP"), temp = get(L"TEMP");
        static std::wstring get(const wchar_t* name) {
            wchar_t buf[32768];
            const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
            return std::wstring(buf, n < 32768 ? n : 0);
        }
        ~Restore() {
            ::SetEnvironmentVariableW(L"TMP", tmp.empty() ? nullptr : tmp.c_str());
            ::SetEnvironmentVariableW(L"TEMP", temp.empty() ? nullptr : temp.c_str());
            ::SetEnvironmentVariableW(L"QIRVVPN_OPENVPN_BIN", nullptr);
        }
    } restore;
    fs::create_directories(dir / "tmp");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", (dir / "tmp").wstring().c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TEMP", (dir / "tmp").wstring().c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QIRVVPN_OPENVPN_PIDFILE", (dir / "openvpn.pid").wstring().c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QIRVVPN_STATE_DIR", (dir / "state").wstring().c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QIRVVPN_OPENVPN_BIN", platform::system_program("cmd")->wstring().c_str()));

    rt::Runtime rt(2);
    BringUpContext ctx;
    ctx.executor = rt.executor();
    ctx.deadline = rt::deadline_after(20s);
    ctx.counters = std::make_shared<ByteCounters>();
    // A profile openvpn must not read never gets as far as the program.
    auto refused = rt.block_on(bring_up_openvpn(OpenVpnConfig{"client\nup evil.bat\n", "alice", "s3cret"}, ctx));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "profile line 2: 'up' is not allowed");
    EXPECT_TRUE(!fs::exists(dir / "state" / "runs") || fs::is_empty(dir / "state" / "runs"));

    auto h = rt.block_on(bring_up_openvpn(OpenVpnConfig{"client\nblock-outside-dns\n", "alice", "s3cret"}, ctx));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message.rfind("openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(", 0), 0u)
        << h.error().message;
    EXPECT_TRUE(fs::is_empty(dir / "state" / "runs"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // the run folder is the service's own, never in TEMP
    EXPECT_FALSE(fs::exists(dir / "openvpn.pid"));

    // The supervisor's own clean-up once raced its failure report: looked at
    // on the runtime the moment each start returns, many times over.
    const auto left = rt.block_on(failed_starts(rt, dir, 12));
    EXPECT_EQ(left.errors, std::vector<std::string>{});
    EXPECT_EQ(left.pid_files, std::vector<std::string>{});
    EXPECT_EQ(left.folders, std::vector<std::string>{});
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qirv::vpn::in_process
