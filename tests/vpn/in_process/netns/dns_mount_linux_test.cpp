/*
 * Forks a child that binds one temporary file over another in its own mount namespace, then runs
 * apply_resolv_conf_dns and its undo on the mount point, reading the result by both paths. The
 * child reports through its exit status, with the failed step on standard error. The parent then
 * checks from outside that namespace that the covered file kept its text and the source has its
 * original text back.
 */
#include "netns.h"
#include "platform/files.h"
#include "vpn/in_process/system/dns.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;

// In a mount namespace of its own, a file bind-mounted over "resolv.conf"
// (as `ip netns exec` does with /etc/netns/NAME/resolv.conf) is changed and
// restored through the mount point, which cannot be renamed over.
int override_bind_mounted(const fs::path& target, const fs::path& source, const std::string& original) {
    auto fail = [](const char* what) {
        std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
        return 1;
    };
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
    // A new mount namespace can still share propagation with the one it was copied from; without
    // this the bind mount could appear outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make private");
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind");
    const fs::path other = target.parent_path() / "other";
    { std::ofstream(other) << "x"; }
    // EBUSY proves the bind mount is in place; if the rename worked, the checks below would say
    // nothing about writing in place.
    if (::rename(other.c_str(), target.c_str()) == 0 || errno != EBUSY) return fail("rename over the mount point");

    auto undo = apply_resolv_conf_dns(target, {{text::parse_ip("10.64.0.1").value()}});
    if (!undo) return fail("apply");
    if (platform::read_file(target).value() != "search ns\nnameserver 10.64.0.1\n") return fail("override content");
    // The source is the file behind the mount, so the same text here shows the write reached it.
    if (platform::read_file(source).value() != "search ns\nnameserver 10.64.0.1\n") return fail("override missed the file");
    undo->run();
    if (platform::read_file(source).value() != original) return fail("restore");
    return 0;
}

TEST(ResolvConfMount, BindMountedFileIsWrittenInPlace) {
    QIRV_REQUIRE_NETNS(::geteuid() == 0, "needs root");
    std::random_device rd;
    const fs::path dir =
        fs::temp_directory_path() / ("qirv-dns-mount-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path target = dir / "resolv.conf";
    const fs::path source = dir / "ns-resolv.conf";
    const std::string original = "search ns\nnameserver 10.77.0.2\n";
    { std::ofstream(target) << "host file, never touched\n"; }
    { std::ofstream(source, std::ios::binary) << original; }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child at once, so it neither returns into GoogleTest nor runs the parent's
    // exit handlers.
    if (child == 0) ::_exit(override_bind_mounted(target, source, original));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The mount went with the child's namespace; the file under it is untouched.
    EXPECT_EQ(platform::read_file(target).value(), "host file, never touched\n");
    EXPECT_EQ(platform::read_file(source).value(), original);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qirv::vpn::in_process
