// Launch at login on Linux: the XDG autostart entry in a temporary folder;
// and the icon command, which has nothing to extract here.

#include "support.h"

#include "platform/files.h"

namespace qirv::app::test {
namespace {

TEST(AutostartLinux, EntryIsWrittenReadAndRemoved) {
    store::test::TempDir dir;
    auto folder = dir.path() / "autostart";
    auto manager = autostart_for("/opt/my apps/qirv", "qirv-test", folder);
    EXPECT_EQ(*manager->is_enabled(), false);
    ASSERT_OK(manager->disable());  // nothing to remove is no failure
    ASSERT_OK(manager->enable());
    EXPECT_EQ(*manager->is_enabled(), true);
    auto text = platform::read_file(folder / "qirv-test.desktop");
    ASSERT_OK(text);
    EXPECT_NE(text->find("\nExec=\"/opt/my apps/qirv\"\n"), std::string::npos);
    ASSERT_OK(manager->disable());
    EXPECT_EQ(*manager->is_enabled(), false);
}

TEST(AutostartLinux, FolderFollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string keep = saved ? saved : "";
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_CONFIG_HOME", "/tmp/qirv-xdg", 1);
    EXPECT_EQ(*autostart_dir(), std::filesystem::path("/tmp/qirv-xdg/autostart"));
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(*autostart_dir(), std::filesystem::path("/home/someone/.config/autostart"));
    setenv("HOME", home.c_str(), 1);
    if (saved)
        setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

using IconsOnLinux = CommandFixture;

TEST_F(IconsOnLinux, AppIconAnswersAClearError) {
    auto r = call("app_icon", {{"path", "/usr/bin/true"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "icon extract failed: (application icons are only available on Windows, (Error type: WinError)");
}

}  // namespace
}  // namespace qirv::app::test
