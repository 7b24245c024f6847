// A long-running child: output as it comes, working folder, environment,
// standard input, its exit, and the end of its whole process group on
// request or when the handle is dropped.

#include "platform/child.h"

#include "child_output.h"
#include "hang_guard.h"
#include "process_ended.h"

#include "runtime/runtime.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qirv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_all;

// Names the shell by its full path, because start_child refuses a relative one.
ChildCommand sh(std::string script) {
    ChildCommand c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    return c;
}

// The first `want` bytes, then the stream stays open for more.
asio::awaitable<std::string> read_some_of(ChildOutput* out, std::size_t want) {
    std::string got;
    char buf[64];
    // One read may bring up to 64 bytes, so the result can be longer than `want`. It is shorter
    // when the stream ends or a read fails first.
    while (got.size() < want) {
        auto n = co_await out->read_some(std::span<char>(buf));
        if (!n || *n == 0) break;
        got.append(buf, *n);
    }
    co_return got;
}

// Ended, waited for within the hang guard.
bool gone(pid_t pid) { return qirv::testing::eventually([pid] { return qirv::testing::process_ended(pid); }, 20ms); }

// A file that does not exist yet reads as empty, which the tests below rely on when they poll for
// a pid file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Child, EnvironmentFolderInputOutputAndExit) {
    rt::Runtime rt(2);
    const fs::path dir = fs::path("/tmp") / ("qirv-child-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("QIRV_CHILD_KEPT", "inherited", 1);
    ::setenv("QIRV_CHILD_REPLACED", "old", 1);
    // The shell blocks in `read` until its standard input is written. It then prints one field for
    // each source: the input line, an inherited variable, a replaced one, a new one and the
    // working folder. The error stream gets its own text, so that a mix-up of the two pipes would
    // show.
    auto c = sh("read line; echo \"$line|$QIRV_CHILD_KEPT|$QIRV_CHILD_REPLACED|$QIRV_CHILD_NEW|$(pwd)\"; "
                "echo err >&2; exit 5");
    c.working_dir = dir;
    c.env = {{"QIRV_CHILD_REPLACED", "new"}, {"QIRV_CHILD_NEW", "x y"}};
    c.stdin_pipe = true;
    auto child = start_child(rt.executor(), c);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_GT((*child)->pid(), 0u);
    ASSERT_TRUE(rt.block_on((*child)->write_stdin_and_close("hello\n")));
    EXPECT_EQ(rt.block_on(read_all((*child)->take_stdout())), "hello|inherited|new|x y|" + dir.string() + "\n");
    EXPECT_EQ(rt.block_on(read_all((*child)->take_stderr())), "err\n");
    // The stream is handed over once; a second take gives null.
    EXPECT_EQ((*child)->take_stdout(), nullptr);
    auto code = rt.block_on((*child)->wait());
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 5u);
    EXPECT_EQ(*rt.block_on((*child)->wait()), 5u);  // again, the same
    fs::remove_all(dir);
}

TEST(Child, LinesArriveWhileTheProgramRuns) {
    rt::Runtime rt(2);
    // `exec` turns the shell itself into the sleep, which keeps standard output open. Reading to
    // the end would therefore wait out the 30 seconds, so the test asks for the six bytes of
    // "first\n" and no more.
    auto child = start_child(rt.executor(), sh("echo first; exec sleep 30"));
    ASSERT_TRUE(child);
    auto out = (*child)->take_stdout();
    auto first = rt.block_on(rt::timeout(qirv::testing::HANG_GUARD, read_some_of(out.get(), 6)));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "first\n");
    (*child)->kill();
    // A child ended by a signal reports 128 plus the signal's number, as shells do: 137 here.
    EXPECT_EQ(*rt.block_on((*child)->wait()), 128u + SIGKILL);
}

TEST(Child, OnlyAbsolutePathsStart) {
    rt::Runtime rt(1);
    ChildCommand c;
    c.program = "sh";
    auto r = start_child(rt.executor(), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "program path is not absolute: sh");
    c.program = "/no/such/program";
    // An absolute path that cannot be executed fails the start itself, with the system's error,
    // rather than giving a child that exits at once.
    r = start_child(rt.executor(), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// A confined child runs under the given user and group, here 4242 and 4243, and keeps one
// capability. The mask 0x1000 is bit 12, CAP_NET_ADMIN. It must stand in all five sets: the
// ambient one is what carries it across exec for a user other than root.
TEST(Child, AConfinedStartKeepsOnlyTheNetworksAdministration) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    rt::Runtime rt(2);
    const fs::path dir = fs::path("/tmp") / ("qirv-confined-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The confined user must be able to enter its working folder, so the folder is given to it.
    ASSERT_EQ(::chown(dir.c_str(), 4242, 4243), 0);
    auto c = sh("read line; echo \"$line $(id -u) $(id -g) $(id -G) $(pwd)\"; "
                "grep -E '^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs)' /proc/self/status; exit 3");
    c.working_dir = dir;
    c.stdin_pipe = true;
    c.confined = ChildCommand::Confined{4242, 4243};
    auto child = start_child(rt.executor(), c);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(rt.block_on((*child)->write_stdin_and_close("in\n")));
    // The third number is the whole group list from `id -G`: 4243 alone means that no
    // supplementary group of the caller was passed on.
    EXPECT_EQ(rt.block_on(read_all((*child)->take_stdout())),
              "in 4242 4243 4243 " + dir.string() + "\nCapInh:\t0000000000001000\nCapPrm:\t0000000000001000\n"
              "CapEff:\t0000000000001000\nCapBnd:\t0000000000001000\nCapAmb:\t0000000000001000\nNoNewPrivs:\t1\n");
    EXPECT_EQ(*rt.block_on((*child)->wait()), 3u);

    // A step that fails is named, and nothing runs.
    fs::permissions(dir, fs::perms::owner_all);
    // Owned by root with mode 0700, the folder is now closed to user 4242. The refusal shows that
    // the folder is entered with the child's reduced rights and not with root's.
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    auto refused = start_child(rt.executor(), c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "confine (working folder): Permission denied (os error 13)");
    // With the folder still set, the start would fail at that step and never get as far as the
    // missing program.
    c.working_dir.clear();
    c.program = "/no/such/program";
    refused = start_child(rt.executor(), c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "No such file or directory (os error 2)");
    fs::remove_all(dir);
}

TEST(Child, GetsOnlyTheListedEnvironmentAndTheStandardDescriptors) {
    // Left open across exec on purpose, as a daemon may inherit them.
    const int loose = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(loose, 0);
    // dup2 leaves close-on-exec off on the new descriptor, so 77 would reach the child unless the
    // start closes it. A number this far from 3 also catches a start that closes just the first
    // few.
    const int high = ::dup2(loose, 77);
    ASSERT_EQ(high, 77);
    ::setenv("QIRV_CHILD_SECRET", "daemon's own", 1);
    const fs::path dir = fs::path("/tmp") / ("qirv-lean-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Open to everyone, so that user 4242 can enter it in the confined round whatever the umask
    // took away.
    fs::permissions(dir, fs::perms::all);
    struct Case {
        const char* what;
        bool confined;
    };
    for (const Case& c : {Case{"plain", false}, Case{"confined", true}}) {
        // Without root the confined round is left out, but the plain one still runs.
        if (c.confined && ::geteuid() != 0) continue;
        rt::Runtime rt(2);
        ChildCommand env;
        env.program = "/usr/bin/env";
        env.inherit_env = false;
        // ONE is listed twice: the later value wins but keeps the first one's place, so the output
        // has ONE=last before EMPTY. A variable with an empty value is still passed on.
        env.env = {{"PATH", "/usr/bin:/bin"}, {"ONE", "x y"}, {"EMPTY", ""}, {"ONE", "last"}};
        if (c.confined) env.confined = ChildCommand::Confined{4242, 4243};
        auto started = start_child(rt.executor(), env);
        ASSERT_TRUE(started) << c.what << ": " << started.error().message;
        EXPECT_EQ(rt.block_on(read_all((*started)->take_stdout())), "PATH=/usr/bin:/bin\nONE=last\nEMPTY=\n") << c.what;
        EXPECT_EQ(*rt.block_on((*started)->wait()), 0u) << c.what;

        // The shell lists its own descriptors; the listing's folder takes the
        // lowest free number, 3, when nothing else was passed on.
        auto fds = sh("for f in /proc/self/fd/*; do printf '%s ' \"${f##*/}\"; done");
        fds.working_dir = dir;
        fds.stdin_pipe = true;
        if (c.confined) fds.confined = ChildCommand::Confined{4242, 4243};
        started = start_child(rt.executor(), fds);
        ASSERT_TRUE(started) << c.what << ": " << started.error().message;
        // Writes nothing and just closes the pipe, which the script never reads.
        ASSERT_TRUE(rt.block_on((*started)->write_stdin_and_close("")));
        EXPECT_EQ(rt.block_on(read_all((*started)->take_stdout())), "0 1 2 3 ") << c.what;
        EXPECT_EQ(*rt.block_on((*started)->wait()), 0u) << c.what;
    }
    ::unsetenv("QIRV_CHILD_SECRET");
    ::close(high);
    ::close(loose);
    fs::remove_all(dir);
}

TEST(Child, UniquePrivateFoldersHaveNamesNoOneCanTake) {
    const fs::path dir = fs::path("/tmp") / ("qirv-unique-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // With the umask at 0 nothing is masked off, so the 0700 found below must come from the
    // function itself.
    const auto old = ::umask(0);
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        auto made = create_unique_private_dir(dir, "run-7-");
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->parent_path(), dir);
        const auto name = made->filename().string();
        // Six characters of prefix and six made-up ones.
        ASSERT_EQ(name.size(), 12u) << name;
        EXPECT_EQ(name.substr(0, 6), "run-7-");
        for (char ch : name.substr(6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
        struct stat st {};
        // lstat does not follow links, so a link to a folder would fail the check.
        ASSERT_EQ(::lstat(made->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        names.insert(name);
    }
    ::umask(old);
    EXPECT_EQ(names.size(), 20u);
    // A missing parent is an error and is not created on the way.
    EXPECT_FALSE(create_unique_private_dir(dir / "missing", "run-"));
    fs::remove_all(dir);
}

TEST(Child, RequestStopReachesTheProgramAndKillEndsItsHelpers) {
    rt::Runtime rt(2);
    const fs::path pidfile = fs::path("/tmp") / ("qirv-child-helper-" + std::to_string(::getpid()));
    // A shell runs its trap once the command in the foreground has returned, so the loop sleeps in
    // steps of 0.05 s to answer TERM soon. The helper sleeps in the background and leaves its pid
    // in the file.
    auto child = start_child(rt.executor(),
                             sh("trap 'exit 7' TERM; sleep 300 & echo $! > " + pidfile.string() + "; "
                                "while :; do sleep 0.05; done"));
    ASSERT_TRUE(child);
    // The trap is set before the pid is written, so a filled file also means that TERM will be
    // caught. A stop requested earlier could end the shell by the signal, and the exit code would
    // not be 7.
    ASSERT_TRUE(qirv::testing::eventually([&] { return !slurp(pidfile).empty(); }, 20ms));
    const pid_t helper = static_cast<pid_t>(std::atoll(slurp(pidfile).c_str()));
    ASSERT_GT(helper, 0);
    (*child)->request_stop();
    // 7 comes from the trap, so the program ended by its own choice; a forced kill would have
    // given 137.
    EXPECT_EQ(*rt.block_on(rt::timeout(qirv::testing::HANG_GUARD, (*child)->wait())), 7u);
    // The program has ended; what it started went with it.
    EXPECT_TRUE(gone(helper));
    fs::remove(pidfile);
}

TEST(Child, DroppingTheHandleEndsTheGroup) {
    rt::Runtime rt(2);
    const fs::path pidfile = fs::path("/tmp") / ("qirv-child-drop-" + std::to_string(::getpid()));
    pid_t pid = 0;
    {
        // The shell becomes one sleep and leaves another behind it. Closing this scope drops the
        // handle with both still running, and nothing here asks them to stop.
        auto child = start_child(rt.executor(), sh("sleep 300 & echo $! > " + pidfile.string() + "; exec sleep 300"));
        ASSERT_TRUE(child);
        pid = static_cast<pid_t>((*child)->pid());
        EXPECT_TRUE(qirv::testing::eventually([&] { return !slurp(pidfile).empty(); }, 20ms));
    }
    const pid_t helper = static_cast<pid_t>(std::atoll(slurp(pidfile).c_str()));
    EXPECT_TRUE(gone(pid));
    // An unfilled pid file gives 0, which is no helper's pid; the first half of the condition
    // fails the test then, without asking about process 0.
    EXPECT_TRUE(helper > 0 && gone(helper));
    fs::remove(pidfile);
}

TEST(Child, PrivateFolderAndFile) {
    const fs::path dir = fs::path("/tmp") / ("qirv-private-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // As above, a umask of 0 leaves the modes 0700 and 0600 to the functions alone.
    const auto old = ::umask(0);
    ASSERT_TRUE(create_private_dir(dir));
    ASSERT_TRUE(write_private_file(dir / "secret", "pw\n"));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(dir / "secret"), "pw\n");
    // Nothing that is already there is used: not a folder, not a file, not a link.
    EXPECT_FALSE(create_private_dir(dir));
    EXPECT_FALSE(write_private_file(dir / "secret", "other"));
    // The link leads to the existing file, so a write that followed it would replace "pw". The
    // last read shows that neither refused write changed the contents.
    fs::create_symlink(dir / "secret", dir / "link");
    EXPECT_FALSE(write_private_file(dir / "link", "other"));
    EXPECT_EQ(slurp(dir / "secret"), "pw\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qirv::platform
