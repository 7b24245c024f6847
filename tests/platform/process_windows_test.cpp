// The Windows runner for real, under wine in the cross build: cmd.exe from the
// system directory as the child program.

#include "platform/process.h"

#include "hang_guard.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qirv::platform {
namespace {

using namespace std::chrono_literals;

ProcessCommand cmd(std::vector<std::string> args) {
    ProcessCommand c;
    c.program = system_program("cmd").value();
    c.args = std::move(args);
    return c;
}

TEST(WindowsProcess, SystemProgramsComeFromTheSystemDirectory) {
    auto p = system_program("cmd");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->filename(), "cmd.exe");
    EXPECT_TRUE(p->is_absolute());
    EXPECT_FALSE(system_program("no-such-program-here"));
    EXPECT_FALSE(system_program("..\\cmd"));
    EXPECT_FALSE(system_program("C:cmd"));
}

TEST(WindowsProcess, ExitCodeAndOutputOfBothStreams) {
    auto r = system_process_runner()->run(cmd({"/c", "exit 3"}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 3u);

    r = system_process_runner()->run(cmd({"/c", "echo out& echo err 1>&2"}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0u);
    EXPECT_EQ(r->stdout_bytes, "out\r\n");
    EXPECT_EQ(r->stderr_bytes, "err \r\n");
}

TEST(WindowsProcess, StandardInputIsWrittenAndClosed) {
    auto c = cmd({"/c", "more"});
    c.stdin_text = "line one\r\nline two\r\n";
    auto r = system_process_runner()->run(c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(r->stdout_bytes.find("line one\r\nline two"), std::string::npos) << r->stdout_bytes;

    // Without a text the input is empty at once: nothing waits for it.
    r = system_process_runner()->run(cmd({"/c", "more"}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0u);
}

TEST(WindowsProcess, TheInputComesWholeFromAFileThatGoesWithTheRun) {
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "route " + std::to_string(i) + "\r\n";
    // find prints every line of its input that holds the word.
    ProcessCommand c;
    c.program = system_program("find").value();
    c.args = {"route"};
    c.stdin_text = lines;
    auto r = system_process_runner()->run(c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(r->stdout_bytes.find("route 4998\r\nroute 4999\r\n"), std::string::npos) << r->stdout_bytes.substr(0, 200);

    // The input is a file of ours while the program runs, gone after it.
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
    ASSERT_GT(n, 0u);
    const auto prefix = L"qirv-input-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
    auto files_of_ours = [&] {
        int count = 0;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(std::wstring(dir, n))))
            count += e.path().filename().wstring().rfind(prefix, 0) == 0;
        return count;
    };
    // The file goes when its last handle closes: the program's, and any a
    // process it started inherited, which may outlive it a little.
    EXPECT_TRUE(qirv::testing::eventually([&] { return files_of_ours() == 0; })) << "find's input stayed";
    // The program runs until the test has looked, however long a slow wine
    // takes to: the flag made then ends it (the time-out only bounds it).
    wchar_t short_dir[MAX_PATH + 1];
    const DWORD m = ::GetShortPathNameW(std::wstring(dir, n).c_str(), short_dir, MAX_PATH + 1);
    ASSERT_GT(m, 0u);
    const auto flag = std::filesystem::path(std::wstring(short_dir, m)) /
                      ("qirv-looked-" + std::to_string(::GetCurrentProcessId()));
    auto busy = cmd({"/c", "for /l %i in (0,0,1) do @if exist " + flag.string() + " exit 0"});
    busy.stdin_text = lines;
    busy.timeout = qirv::testing::HANG_GUARD;
    std::atomic<int> seen{0};
    std::atomic<bool> ran{false};
    std::thread look([&] {
        (void)qirv::testing::eventually(
            [&] {
                seen = files_of_ours();
                return seen > 0 || ran;
            },
            50ms);
        std::ofstream made(flag);
    });
    auto busy_ran = system_process_runner()->run(busy);
    ran = true;
    look.join();
    EXPECT_TRUE(busy_ran) << busy_ran.error().message;
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(qirv::testing::eventually([&] { return files_of_ours() == 0; })) << "the busy program's input stayed";
    std::filesystem::remove(flag);
}

TEST(WindowsProcess, OverrunningProgramIsEndedWithATimeOutText) {
    auto c = cmd({"/c", "for /l %i in (0,0,1) do @rem"});
    c.timeout = 500ms;  // the time-out is what is tested
    auto started = std::chrono::steady_clock::now();
    auto r = system_process_runner()->run(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "`cmd /c for /l %i in (0,0,1) do @rem` timed out after 500 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(WindowsProcess, MissingProgramFailsToStart) {
    ProcessCommand c;
    c.program = "C:\\no\\such\\program.exe";
    auto r = system_process_runner()->run(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("failed to start `program`: ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace qirv::platform
