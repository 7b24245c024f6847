// Launch at login: the pure forms of the registration.

#include "app/autostart.h"

#include <gtest/gtest.h>

namespace qirv::app {
namespace {

TEST(Autostart, RunValueQuotesThePath) {
    EXPECT_EQ(run_key_value(L"C:\\Program Files\\Qirv\\qirv.exe"), L"\"C:\\Program Files\\Qirv\\qirv.exe\"");
}

TEST(Autostart, DesktopEntryExecIsThePathAsOneArgument) {
    EXPECT_EQ(desktop_exec_argument("/opt/qirv/qirv"), "/opt/qirv/qirv");
    EXPECT_EQ(desktop_exec_argument("/home/a b/qirv"), "\"/home/a b/qirv\"");
    // Inside quotes " ` $ and \ take a backslash, and string values escape
    // that backslash once more.
    EXPECT_EQ(desktop_exec_argument("/x/$HOME\"q"), "\"/x/\\\\$HOME\\\\\"q\"");
    EXPECT_EQ(desktop_exec_argument("/x\\y"), "\"/x\\\\\\\\y\"");
    EXPECT_EQ(desktop_exec_argument("/opt/100%/qirv"), "/opt/100%%/qirv");
    // A line break in the path stays inside the Exec= value.
    EXPECT_EQ(desktop_exec_argument("/x\nHidden=true"), "\"/x\\nHidden=true\"");
    auto entry = desktop_entry("/opt/qirv/qirv");
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=/opt/qirv/qirv\n"), std::string::npos);
}

}  // namespace
}  // namespace qirv::app
