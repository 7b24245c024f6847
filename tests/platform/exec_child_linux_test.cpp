// The one start of every program: a program tied to this process lives on
// when the thread that asked for it ends.

#include "platform/exec_child_linux.h"
#include "platform/fd_linux.h"
#include "hang_guard.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qirv::platform {
namespace {

// One line from `fd`, or what came before its end.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    // The bound only stops a hung test.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30'000) == 1 && ::read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

TEST(ExecChild, AProgramThatDiesWithUsOutlivesTheThreadThatStartedIt) {
    // One socket both ways: the program answers each line with itself.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Fd ours(ends[0]), its(ends[1]);
    const std::vector<std::string> args = {"-c", "while read line; do echo \"$line\"; done"};
    Result<pid_t> started = err("not started");
    pid_t starter = 0;
    std::thread([&] {
        starter = ::gettid();
        detail::ExecRequest request;
        request.program = "/bin/sh";
        request.args = args;
        request.in = request.out = its.get();
        request.err = STDERR_FILENO;
        request.dies_with_us = true;
        started = detail::exec_child(request);
    }).join();
    its.reset();
    ASSERT_TRUE(started) << started.error().message;

    // The kernel lets go of a thread only after it has signalled what was
    // tied to it: once the thread's entry is gone, a program tied to it
    // would have been killed.
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(starter);
    ASSERT_TRUE(qirv::testing::eventually([&] { return !std::filesystem::exists(task); }))
        << "the starting thread never ended";

    const std::string question = "still there?\n";
    const bool asked = ::send(ours.get(), question.data(), question.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(question.size());
    EXPECT_EQ(asked ? read_line(ours.get()) : "", question) << "the program ended with the thread that started it";

    ::kill(*started, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(*started, &status, 0), *started);
}

}  // namespace
}  // namespace qirv::platform
