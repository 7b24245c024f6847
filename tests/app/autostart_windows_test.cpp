// Launch at login on Windows: the Run value of the current user, under a
// name of the test's own.

#include "support.h"

#include <windows.h>

namespace qirv::app::test {
namespace {

std::wstring read_run_value(const wchar_t* name) {
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name, RRF_RT_REG_SZ,
                     nullptr, data, &size) != ERROR_SUCCESS)
        return L"<none>";
    return data;
}

TEST(AutostartWindows, RunValueIsWrittenReadAndRemoved) {
    auto manager = autostart_for(L"C:\\Program Files\\Qirv\\qirv.exe", "qirv-test-autostart");
    ASSERT_OK(manager->disable());
    EXPECT_EQ(*manager->is_enabled(), false);
    ASSERT_OK(manager->enable());
    EXPECT_EQ(*manager->is_enabled(), true);
    EXPECT_EQ(read_run_value(L"qirv-test-autostart"), L"\"C:\\Program Files\\Qirv\\qirv.exe\"");
    ASSERT_OK(manager->disable());
    EXPECT_EQ(*manager->is_enabled(), false);
    EXPECT_EQ(read_run_value(L"qirv-test-autostart"), L"<none>");
}

}  // namespace
}  // namespace qirv::app::test
