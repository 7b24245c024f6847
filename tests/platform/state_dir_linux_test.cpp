/*
 * Runs the state folder functions against a real file system and checks the modes, refusals and
 * paths that come back. Each test starts from an empty base folder under the temp directory and
 * points the environment variable at a path inside it before calling them. The variable belongs to
 * the whole process, so teardown clears it before the next test.
 */
#include "platform/state_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qirv::platform {
namespace {

namespace fs = std::filesystem;

class StateDir : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("qirv-state-dir-" + std::to_string(::getpid()));
        // A process ID can come round again, so leftovers of an interrupted run under the same
        // name are cleared first.
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    void TearDown() override {
        ::unsetenv(STATE_DIR_ENV);
        fs::remove_all(base_);
    }
    void point_at(const fs::path& p) { ::setenv(STATE_DIR_ENV, p.c_str(), 1); }
    // lstat reports on a link itself, not its target. The mask keeps the sticky and set-ID bits,
    // so 01733 cannot pass for 0733.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    fs::path base_;
};

TEST_F(StateDir, DefaultsToRunAndFollowsTheVariable) {
    ::unsetenv(STATE_DIR_ENV);
    EXPECT_EQ(state_dir_path(), fs::path("/run/qirvvpnd"));
    point_at(base_ / "s");
    EXPECT_EQ(state_dir_path(), base_ / "s");
}

TEST_F(StateDir, CreatesAFolderOthersMayOnlyPassAndTightensALooseOne) {
    point_at(base_ / "s");
    // With no umask in force, the modes seen below are those the functions chose, not ones the
    // caller's mask happened to trim.
    const auto old = ::umask(0);
    auto made = ensure_state_dir();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(mode_of(base_ / "s"), 0711u);
    auto runs = ensure_state_subdir("runs");
    ::umask(old);
    ASSERT_TRUE(runs) << runs.error().message;
    EXPECT_EQ(*runs, base_ / "s" / "runs");
    EXPECT_EQ(mode_of(base_ / "s" / "runs"), 0711u);

    // Whatever mode they were given since, they get theirs back.
    for (unsigned mode : {0777u, 0755u, 01733u, 0700u}) {
        ::chmod((base_ / "s").c_str(), mode);
        ::chmod((base_ / "s" / "runs").c_str(), mode);
        ASSERT_TRUE(ensure_state_subdir("runs"));
        EXPECT_EQ(mode_of(base_ / "s"), 0711u) << std::oct << mode;
        EXPECT_EQ(mode_of(base_ / "s" / "runs"), 0711u) << std::oct << mode;
    }
}

TEST_F(StateDir, ASubfolderIsCheckedAsTheFolderIs) {
    point_at(base_ / "s");
    ASSERT_TRUE(ensure_state_dir());
    fs::create_directories(base_ / "elsewhere");
    // The link leads to a real directory, so a check that followed it would wrongly accept it.
    fs::create_directory_symlink(base_ / "elsewhere", base_ / "s" / "runs");
    EXPECT_FALSE(ensure_state_subdir("runs"));
    fs::remove(base_ / "s" / "runs");
    { std::FILE* f = std::fopen((base_ / "s" / "runs").c_str(), "w"); std::fclose(f); }
    EXPECT_FALSE(ensure_state_subdir("runs"));
    fs::remove(base_ / "s" / "runs");
    // Only root can give a folder away, so other users skip the ownership check.
    if (::geteuid() == 0) {
        fs::create_directories(base_ / "s" / "runs");
        ASSERT_EQ(::chown((base_ / "s" / "runs").c_str(), 65534, 65534), 0);
        auto theirs = ensure_state_subdir("runs");
        ASSERT_FALSE(theirs);
        EXPECT_EQ(theirs.error().message, (base_ / "s" / "runs").string() + " belongs to another user");
    }
    // A state folder that is not ours has no subfolder either.
    fs::remove_all(base_ / "s");
    fs::create_directory_symlink(base_ / "elsewhere", base_ / "s");
    EXPECT_FALSE(ensure_state_subdir("runs"));
    // A refusal alone is not enough: nothing may have been created through the link.
    EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "runs"));
}

TEST_F(StateDir, RefusesALinkOrAFileInItsPlace) {
    fs::create_directories(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", base_ / "link");
    point_at(base_ / "link");
    EXPECT_FALSE(ensure_state_dir());

    { std::FILE* f = std::fopen((base_ / "file").c_str(), "w"); std::fclose(f); }
    point_at(base_ / "file");
    EXPECT_FALSE(ensure_state_dir());
}

}  // namespace
}  // namespace qirv::platform
