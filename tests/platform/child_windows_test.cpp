// The long-running child on Windows, under wine in the cross build: cmd.exe
// from the system directory as the program, in a job object of its own.

#include "platform/child.h"

#include "child_output.h"
#include "platform/process.h"

#include "runtime/runtime.h"
#include "runtime/time.h"
#include "hang_guard.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <set>

namespace qirv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qirv::testing::HANG_GUARD;
using testing::read_all;

// The full path comes from system_program because start_child turns down a bare name, as
// OnlyAbsolutePathsStart checks. The arguments start after the program's own name, which is not
// repeated in them.
ChildCommand cmd(std::vector<std::string> args) {
    ChildCommand c;
    c.program = system_program("cmd").value();
    c.args = std::move(args);
    return c;
}

TEST(WindowsChild, OutputEnvironmentFolderAndExit) {
    rt::Runtime rt(2);
    // The process id in the name keeps two test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("qirv-child-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir);
    // One command line checks four things: cmd.exe expands the variable, cd prints the folder, a
    // line goes to stderr and exit sets the code. The space before 1>&2 belongs to the echoed
    // text, which is why stderr is expected as "err " with a space before the line end.
    auto c = cmd({"/c", "echo %QIRV_CHILD_NEW%& cd& echo err 1>&2& exit 3"});
    c.env = {{"QIRV_CHILD_NEW", "x y"}};
    c.working_dir = dir;
    auto child = start_child(rt.executor(), c);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_GT((*child)->pid(), 0u);
    // Stdout is read to its end before stderr is touched. That works because the child writes only
    // a few bytes to stderr; one that filled an unread pipe would block and never close its
    // stdout.
    const auto out = rt.block_on(read_all((*child)->take_stdout()));
    EXPECT_NE(out.find("x y\r\n"), std::string::npos) << out;
    // Just the last part of the path is looked for, so another spelling of the temporary folder by
    // cd does not matter.
    EXPECT_NE(out.find(dir.filename().string()), std::string::npos) << out;
    EXPECT_EQ(rt.block_on(read_all((*child)->take_stderr())), "err \r\n");
    auto code = rt.block_on(rt::timeout(HANG_GUARD, (*child)->wait()));
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, 3u);
    fs::remove_all(dir);
}

TEST(WindowsChild, OnlyTheListedEnvironment) {
    rt::Runtime rt(2);
    // Set in this process before the start, so that its absence from the child's list shows that
    // nothing was inherited.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QIRV_PARENT_ONLY", L"the service's own"));
    auto c = cmd({"/c", "set"});
    c.inherit_env = false;
    // The first and third names differ only in case and must come out as one variable. SystemRoot
    // has to be listed because inherit_env is off.
    c.env = {{"QIRV_CHILD_NEW", "x y"}, {"SystemRoot", "C:\\windows"}, {"qirv_child_new", "last"}};
    auto child = start_child(rt.executor(), c);
    ASSERT_TRUE(child) << child.error().message;
    const auto out = rt.block_on(read_all((*child)->take_stdout()));
    // Names compare without case: the later one's value under the first's name.
    EXPECT_NE(out.find("QIRV_CHILD_NEW=last\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SystemRoot=C:\\windows\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("QIRV_PARENT_ONLY"), std::string::npos) << out;
    // The value "x y" was replaced by "last"; finding it would mean both spellings had reached the
    // child.
    EXPECT_EQ(out.find("x y"), std::string::npos) << out;
    ASSERT_TRUE(rt.block_on(rt::timeout(HANG_GUARD, (*child)->wait())));
    ::SetEnvironmentVariableW(L"QIRV_PARENT_ONLY", nullptr);
}

TEST(WindowsChild, UniquePrivateFoldersHaveNewNames) {
    const fs::path dir = fs::temp_directory_path() / ("qirv-unique-" + std::to_string(::GetCurrentProcessId()));
    // Clears what an earlier run with the same process id may have left, so the ten folders are
    // made in an empty one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::set<std::string> names;
    for (int i = 0; i < 10; ++i) {
        auto made = create_unique_private_dir(dir, "run-7-");
        ASSERT_TRUE(made) << made.error().message;
        const auto name = made->filename().string();
        // The prefix "run-7-" has 6 characters, so a size of 18 means 12 more that tell the
        // folders apart.
        EXPECT_EQ(name.size(), 18u) << name;
        EXPECT_EQ(name.rfind("run-7-", 0), 0u) << name;
        EXPECT_TRUE(fs::is_directory(*made));
        names.insert(name);
    }
    // The set drops repeats, so it holds ten names only if no two calls gave the same one.
    EXPECT_EQ(names.size(), 10u);
    // The parent must exist already: it is not made along the way.
    EXPECT_FALSE(create_unique_private_dir(dir / "missing", "run-"));
    fs::remove_all(dir);
}

TEST(WindowsChild, StandardInputAndAnEndOnRequest) {
    rt::Runtime rt(2);
    auto echo = cmd({"/c", "more"});
    echo.stdin_pipe = true;
    auto child = start_child(rt.executor(), echo);
    ASSERT_TRUE(child) << child.error().message;
    // The close matters as much as the bytes: more reads until its input ends, and without that
    // end read_all below would wait for good.
    ASSERT_TRUE(rt.block_on((*child)->write_stdin_and_close("line one\r\n")));
    EXPECT_NE(rt.block_on(read_all((*child)->take_stdout())).find("line one"), std::string::npos);
    ASSERT_TRUE(rt.block_on(rt::timeout(HANG_GUARD, (*child)->wait())));

    // Waits for input that never comes until it is ended.
    auto waiting = cmd({"/c", "more"});
    // Nothing is written to this pipe and it stays open, so the child cannot end by itself before
    // the 300 ms are over.
    waiting.stdin_pipe = true;
    auto held = start_child(rt.executor(), waiting);
    ASSERT_TRUE(held) << held.error().message;
    // The time-out's cancel of the wait is what is tested.
    auto early = rt.block_on(rt::timeout(300ms, (*held)->wait()));
    EXPECT_FALSE(early);  // a lost wait is cancelled, not stuck
    (*held)->kill();
    // A second wait on the same child has to work after the first was cancelled, and it reports
    // the end that kill brought about.
    auto code = rt.block_on(rt::timeout(HANG_GUARD, (*held)->wait()));
    ASSERT_TRUE(code) << code.error().message;
    // A killed child reports 1 here, so this code alone does not tell a kill from a program that
    // exits with 1.
    EXPECT_EQ(*code, 1u);
}

TEST(WindowsChild, OnlyAbsolutePathsStart) {
    rt::Runtime rt(1);
    ChildCommand c;
    // A name that a search of the path would find, which shows that start_child does no such
    // search. The message repeats the name as it was given.
    c.program = "cmd.exe";
    auto r = start_child(rt.executor(), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "program path is not absolute: cmd.exe");
}

TEST(WindowsChild, PrivateFolderRefusesWhatIsThere) {
    const fs::path dir = fs::temp_directory_path() / ("qirv-private-" + std::to_string(::GetCurrentProcessId()));
    // Must come before the first create_private_dir, which fails if the folder is still there from
    // an earlier run.
    fs::remove_all(dir);
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_FALSE(create_private_dir(dir));
    ASSERT_TRUE(write_private_file(dir / "auth.txt", "u\np\n"));
    // A second write to the same name is an error, not a replacement, unlike write_file_atomic.
    EXPECT_FALSE(write_private_file(dir / "auth.txt", "other"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qirv::platform
