/*
 * Runs real programs through `system_process_runner()` and checks what comes back: exit code,
 * captured output, or an error text. Most scripts are built by `sh()`. Where a test must know what
 * became of a process after the run, the script writes a pid to a file in /tmp, and the test reads
 * it back and probes that pid. Such tests remove the file, and put back any process-wide state
 * they changed, before the assertions that could return early.
 */
#include "platform/process.h"

#include "hang_guard.h"
#include "process_ended.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <thread>

namespace qirv::platform {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;

// The "sh" after the script fills `$0`, so the first entry of `extra` is read as `$1`. Without it
// a pid file path would land in `$0` and `$1` would be empty.
ProcessCommand sh(std::string script, std::vector<std::string> extra = {}) {
    ProcessCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", std::move(script), "sh"};
    for (auto& e : extra) cmd.args.push_back(std::move(e));
    return cmd;
}

TEST(SystemProcessRunner, CapturesBothOutputsAndTheExitCode) {
    auto runner = system_process_runner();
    auto r = runner->run(sh("echo out; echo err >&2; exit 3"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 3u);
    EXPECT_EQ(r->stdout_bytes, "out\n");
    EXPECT_EQ(r->stderr_bytes, "err\n");

    // `$$` is the shell's own pid, so the shell dies by signal 9. That is still a successful run,
    // reported as 128 + 9 = 137.
    auto killed = runner->run(sh("kill -9 $$"));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->exit_code, 128u + SIGKILL);
}

TEST(SystemProcessRunner, TheProgramGetsNoDescriptorBeyondTheStandardThree) {
    // Left open across exec on purpose, as a daemon may inherit them.
    const int loose = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(loose, 0);
    // `dup2` leaves close-on-exec off on the copy, so 77 would reach the program unless the runner
    // closes it, and would then show up in the listing as "77 ".
    ASSERT_EQ(::dup2(loose, 77), 77);
    // The listing's own folder takes the lowest free number, 3.
    auto r = system_process_runner()->run(sh("for f in /proc/self/fd/*; do printf '%s ' \"${f##*/}\"; done"));
    ::close(77);
    ::close(loose);
    // Asserted after both descriptors are closed, since a failing ASSERT returns from the test at
    // once.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->stdout_bytes, "0 1 2 3 ");
}

TEST(SystemProcessRunner, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    // A shell would change these: `$HOME` expands, `*` becomes file names, the empty string
    // vanishes and `;` starts a new command.
    const std::vector<std::string> args = {"a b", "$HOME", "\"q\"", "'s'", "; rm -rf /", "*", "", "\\"};
    ProcessCommand cmd;
    cmd.program = "/usr/bin/printf";
    // printf reuses its format until the arguments run out, so eight arguments give eight lines,
    // the empty one as "[]".
    cmd.args = {"[%s]\n"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto r = system_process_runner()->run(cmd);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(r->stdout_bytes, expected);
    EXPECT_EQ(r->exit_code, 0u);
}

TEST(SystemProcessRunner, StdinTextIsWrittenAndClosedEvenWhenLarge) {
    // Bigger than any pipe buffer both ways: the loop must read while writing.
    std::string big(3 * 1024 * 1024, 'x');
    // 997 does not divide a power of two, so a lost or repeated 4096-byte block moves the newlines
    // and the comparison sees it.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = '\n';
    ProcessCommand cat;
    cat.program = "/bin/cat";
    cat.stdin_text = big;
    auto r = system_process_runner()->run(cat);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->stdout_bytes.size(), big.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two 3 MiB strings.
    EXPECT_TRUE(r->stdout_bytes == big);

    // Without stdin_text the program reads an empty input at once.
    cat.stdin_text.reset();
    auto empty = system_process_runner()->run(cat);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->stdout_bytes, "");
}

TEST(SystemProcessRunner, TheInputIsWholeBeforeTheProgramStartsAndTheProgramCannotChangeIt) {
    // Nothing read yet, the program already sees every byte: a file, not a
    // stream that a caller ending midway would cut short.
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "route add 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 proto 75\n";
    // `stat -L` follows the link to the input itself and prints its size. `printf x >&0` tries to
    // write into descriptor 0, and "written" appears only if that succeeds.
    ProcessCommand cmd = sh("stat -L -c %s /proc/self/fd/0; printf x >&0 2>/dev/null && echo written; exit 0");
    cmd.stdin_text = lines;
    auto r = system_process_runner()->run(cmd);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->stdout_bytes, std::to_string(lines.size()) + "\n") << r->stderr_bytes;
}

TEST(SystemProcessRunnerDeathTest, TheProgramEndsWhenThisProcessIsKilled) {
    std::random_device rd;
    // Chosen before the fork, so the child that writes the file and the parent that reads it hold
    // the same name.
    const std::string pid_file = "/tmp/qirv-process-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    // The whole process is killed while its program runs (the statement runs
    // in a child of this process, made by fork).
    EXPECT_EXIT(
        {
            std::thread([&] {
                // Once its pid is written in full, the program runs.
                (void)eventually(
                    [&] {
                        std::ifstream in(pid_file);
                        std::string line;
                        // `getline` also accepts a last line without its newline but then sets
                        // eof. A pid caught half written, "12" of "1234\n", is therefore refused
                        // and read again.
                        return std::getline(in, line) && !in.eof();
                    },
                    1ms);
                ::kill(::getpid(), SIGKILL);
            }).detach();
            // Longer than HANG_GUARD: ended only by the death of this process.
            (void)system_process_runner()->run(sh("echo $$ > \"$1\"; exec sleep 300", {pid_file}));
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Stays 0 when the file is missing or empty. The assertion below must stop that case, because
    // `kill(0, ...)` signals the caller's whole process group.
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ::unlink(pid_file.c_str());
    ASSERT_GT(pid, 0);
    // The program's parent is dead, so the test cannot wait for it as a child and has to poll.
    const bool gone = eventually([pid] { return qirv::testing::process_ended(pid); }, 10ms);
    EXPECT_TRUE(gone) << "the program outlived the process that started it";
    if (!gone) ::kill(pid, SIGKILL);
}

TEST(SystemProcessRunner, ProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
    ProcessCommand cmd = sh("exit 0");
    // If the input went through a pipe, writing 4 MiB to a program that has already exited would
    // raise SIGPIPE, which by default ends the writer.
    cmd.stdin_text = std::string(4 * 1024 * 1024, 'y');
    auto r = system_process_runner()->run(cmd);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0u);
}

TEST(SystemProcessRunner, TimeOutEndsAndReapsTheProgram) {
    std::random_device rd;
    const std::string pid_file = "/tmp/qirv-process-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    // `exec` lets sleep take over the shell's pid, so the pid in the file is that of the process
    // the time-out must end.
    ProcessCommand cmd = sh("echo $$ > \"$1\"; exec sleep 30", {pid_file});
    cmd.timeout = 300ms;  // what is tested
    const auto start = std::chrono::steady_clock::now();
    auto r = system_process_runner()->run(cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    // The text shows the program without its folder and the arguments joined by spaces without
    // quoting, including the "sh" that fills `$0`.
    EXPECT_EQ(r.error().message, "`sh -c echo $$ > \"$1\"; exec sleep 30 sh " + pid_file + "` timed out after 300 ms");
    EXPECT_LT(took, 5s);  // the time-out's, not the program's 30 s

    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ::unlink(pid_file.c_str());
    ASSERT_GT(pid, 0);
    // Gone and reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 only asks whether the pid exists, and a zombie still counts as existing. There is
    // no polling here: the reaping must be done by the time `run` returns.
    EXPECT_EQ(errno, ESRCH);
}

TEST(SystemProcessRunner, DescendantHoldingTheOutputDoesNotHoldTheRun) {
    std::random_device rd;
    const std::string pid_file = "/tmp/qirv-process-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    // The background sleep inherits the output, so its write end stays open after the shell exits.
    // A runner that waits for end of file alone would sit there for 300 s. `$!` is the sleep's
    // pid.
    ProcessCommand cmd = sh("sleep 300 & echo $! > \"$1\"; echo done", {pid_file});
    cmd.timeout = HANG_GUARD;
    auto r = system_process_runner()->run(cmd);
    pid_t holder = 0;
    std::ifstream(pid_file) >> holder;
    ::unlink(pid_file.c_str());
    ASSERT_GT(holder, 0);
    // Over long before the descendant's own end (and the time-out): it went with the group.
    const bool gone = eventually([holder] { return qirv::testing::process_ended(holder); }, 10ms);
    EXPECT_TRUE(gone);
    if (!gone) ::kill(holder, SIGKILL);
    // Checked last, so that a failed run still gets its left-over sleep killed above.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->stdout_bytes, "done\n");
}

TEST(SystemProcessRunner, StatusTakenByAnotherWaiterIsAnErrorNotAHang) {
    // An ignored SIGCHLD makes the kernel reap children at once.
    struct sigaction ignore {}, old {};
    // With SIGCHLD ignored no zombie is kept, so a wait for the child fails with ECHILD and the
    // exit code 3 is lost.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    ProcessCommand cmd = sh("echo hi; exit 3");
    cmd.timeout = HANG_GUARD;
    const auto start = std::chrono::steady_clock::now();
    auto r = system_process_runner()->run(cmd);
    ::sigaction(SIGCHLD, &old, nullptr);
    // The old handler is back before this line, as an early return would leave SIGCHLD ignored for
    // later tests.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "`sh -c echo hi; exit 3 sh` ended but its exit status was taken by another waiter");
    EXPECT_LT(std::chrono::steady_clock::now() - start, HANG_GUARD);  // without waiting out the time-out
}

TEST(SystemProcessRunner, StartFailuresNameTheCommand) {
    ProcessCommand missing;
    missing.program = "/nonexistent/qirv-no-such-program";
    missing.args = {"x"};
    auto r = system_process_runner()->run(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "failed to start `qirv-no-such-program x`: No such file or directory (os error 2)");

    ProcessCommand nul = sh("true");
    // The length 3 keeps the bytes after the NUL. A program's arguments end at the first NUL, so
    // it would have received just "a".
    nul.args.push_back(std::string("a\0b", 3));
    auto n = system_process_runner()->run(nul);
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().message.find("NUL"), std::string::npos);
}

TEST(SystemProgram, LooksOnlyInTheSystemDirectories) {
    auto sh_path = system_program("sh");
    ASSERT_TRUE(sh_path.has_value()) << sh_path.error().message;
    EXPECT_TRUE(sh_path.value() == "/usr/sbin/sh" || sh_path.value() == "/sbin/sh" ||
                sh_path.value() == "/usr/bin/sh" || sh_path.value() == "/bin/sh")
        << sh_path.value();

    // A program reachable only through PATH is not found.
    std::random_device rd;
    const std::string dir = "/tmp/qirv-path-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string fake = dir + "/qirv-path-only";
    { std::ofstream(fake) << "#!/bin/sh\n"; }
    ::chmod(fake.c_str(), 0700);
    const char* old = ::getenv("PATH");
    // Copied before `setenv`, which may invalidate the pointer `getenv` returned.
    const std::string saved = old ? old : "";
    ::setenv("PATH", (dir + ":" + saved).c_str(), 1);
    // The fake is executable and its folder comes first in PATH, so any lookup through PATH would
    // find it.
    auto found = system_program("qirv-path-only");
    ::setenv("PATH", saved.c_str(), 1);
    ::unlink(fake.c_str());
    ::rmdir(dir.c_str());
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message,
              "system program `qirv-path-only` not found in /usr/sbin, /sbin, /usr/bin or /bin");

    // Names that could step out of the searched folders are refused as names: "../bin/sh" appended
    // to /usr/bin would lead to /usr/bin/sh, which may well exist.
    for (const char* bad : {"", ".", "..", "../bin/sh", "/bin/sh"}) EXPECT_FALSE(system_program(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qirv::platform
