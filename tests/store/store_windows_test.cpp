// The store on Windows paths: the roaming data folder and a full round trip
// through the credential manager and MoveFileExW replacement.

#include "platform/app_paths.h"
#include "platform/files.h"
#include "store/fakes.h"
#include "store/store.h"
#include "store/store_testing.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace qirv::store {
namespace {

namespace fs = std::filesystem;

TEST(AppPathsWindows, RoamingAppDataJoinedWithTheIdentifier) {
    auto dir = platform::system_app_paths()->app_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_TRUE(dir->is_absolute()) << dir->string();
    EXPECT_EQ(dir->filename(), fs::path(L"com.qirv.app"));
    EXPECT_EQ(dir->parent_path().filename(), fs::path(L"Roaming"));
}

TEST(StoreWindows, RoundTripUnderADriveLetterPath) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / L"Roaming \u00e9" / L"com.qirv.app";
    ASSERT_TRUE(dir.has_root_name()) << dir.string();  // "C:" under wine
    auto creds = std::make_shared<test::FakeCredentialStore>();
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(dir), creds};
    testing::close_store();

    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_store(app, {{"n", i}}).has_value());
    EXPECT_EQ(load_store(app), (nlohmann::json{{"n", 2}}));

    // Windows cannot replace a file that another process holds open: the
    // save fails with the system's text and loses nothing.
    HANDLE reader = ::CreateFileW((dir / L"qirv_store.enc").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto blocked = save_store(app, {{"n", 3}});
    ::CloseHandle(reader);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().message.find(" (os error "), std::string::npos) << blocked.error().message;
    EXPECT_EQ(load_store(app), (nlohmann::json{{"n", 2}}));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != fs::path(L"qirv_store.lock")) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left behind

    EXPECT_TRUE(save_store(app, {{"n", 3}}).has_value());
    EXPECT_EQ(load_store(app), (nlohmann::json{{"n", 3}}));

    reset_secure_store(app);
    EXPECT_FALSE(store_exists(app));
}

TEST(StoreWindows, OsErrorTextsComeFromTheSystem) {
    EXPECT_EQ(platform::os_error_text(2).substr(platform::os_error_text(2).size() - 13), " (os error 2)");
    auto missing = platform::read_file(L"C:\\no\\such\\qirv\\file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("(os error 3)"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace qirv::store
