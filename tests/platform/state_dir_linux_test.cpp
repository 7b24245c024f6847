#include "platform/state_dir.h"

#include <gtest/gtest.h>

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
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    void TearDown() override {
        ::unsetenv(STATE_DIR_ENV);
        fs::remove_all(base_);
    }
    void point_at(const fs::path& p) { ::setenv(STATE_DIR_ENV, p.c_str(), 1); }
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

TEST_F(StateDir, CreatesAnOwnerOnlyFolderAndTightensALooseOne) {
    point_at(base_ / "s");
    auto made = ensure_state_dir();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(mode_of(base_ / "s"), 0700u);

    ::chmod((base_ / "s").c_str(), 0777);
    ASSERT_TRUE(ensure_state_dir());
    EXPECT_EQ(mode_of(base_ / "s"), 0700u);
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
