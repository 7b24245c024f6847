// A program starts where the thread that asked for it is: in the network
// and mount namespaces and the working folder that thread entered, though
// every program is forked on one thread that stays where it was made.

#include "platform/process.h"
#include "netns_required.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace qirv::platform {
namespace {

namespace fs = std::filesystem;

// The thread's namespaces as readlink shows them, and the folder.
ProcessCommand where_am_i() {
    ProcessCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "readlink /proc/self/ns/net /proc/self/ns/mnt; pwd -P"};
    return cmd;
}

std::string where_this_thread_is() {
    return fs::read_symlink("/proc/thread-self/ns/net").string() + "\n" +
           fs::read_symlink("/proc/thread-self/ns/mnt").string() + "\n" + fs::current_path().string() + "\n";
}

TEST(ProcessInNamespaces, AProgramStartsInTheCallingThreadsNamespacesAndFolder) {
    QIRV_REQUIRE_NETNS(::geteuid() == 0, "needs root");
    // The first start makes the launcher, out here.
    auto outside = system_process_runner()->run(where_am_i());
    ASSERT_TRUE(outside) << outside.error().message;
    ASSERT_EQ(outside->stdout_bytes, where_this_thread_is());

    const fs::path dir = fs::temp_directory_path() / ("qirv-process-ns-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string problem, expected, seen;
    std::thread([&] {
        // New namespaces of this thread's alone; they go when it ends.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::chdir(dir.c_str()) != 0) {
            problem = std::strerror(errno);
            return;
        }
        expected = where_this_thread_is();
        auto inside = system_process_runner()->run(where_am_i());
        if (!inside) problem = inside.error().message;
        else seen = inside->stdout_bytes;
    }).join();
    fs::remove_all(dir);
    ASSERT_EQ(problem, "");
    EXPECT_NE(expected, outside->stdout_bytes);
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace qirv::platform
