// Two copies of the program (one started at login, one by hand) updating one
// store: the second is this test program started again, running only the
// child case below.

#include "hang_guard.h"
#include "platform/app_paths.h"
#include "store/child_process.h"
#include "store/fakes.h"
#include "store/store.h"
#include "store/store_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace qirv::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* CHILD_DIR_VARIABLE = "QIRV_STORE_CHILD_DIR";
constexpr int UPDATES_PER_PROCESS = 150;

// Both processes find the key in the key file, as with no credential store.
StoreHandle key_file_store(const fs::path& dir) {
    auto creds = std::make_shared<test::FakeCredentialStore>();
    creds->available = false;
    return {std::make_shared<platform::FixedAppPaths>(dir), creds};
}

// One update of one process: its own counter, the shared count, and who wrote last.
Result<void> count_once(const StoreHandle& app, const std::string& who, int round) {
    return update_store(app, [&](json& o) {
        o[who] = round;
        o["count"] = o.value("count", 0) + 1;
        if (o.value("last", "") != who) o["switches"] = o.value("switches", 0) + 1;
        o["last"] = who;
    });
}

// Runs only inside the second process.
TEST(StoreSecondProcess, Updates) {
    const char* dir = std::getenv(CHILD_DIR_VARIABLE);
    if (!dir) GTEST_SKIP() << "runs only as the second process of StoreProcesses";
    StoreHandle app = key_file_store(dir);
    testing::close_store();
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    for (int i = 0; i < UPDATES_PER_PROCESS; ++i) ASSERT_TRUE(count_once(app, "child", i).has_value());
}

TEST(StoreProcesses, InterleavedUpdatesOfTwoProcessesLoseNothing) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "com.qirv.app";
    StoreHandle app = key_file_store(dir);
    testing::close_store();
    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    ASSERT_TRUE(save_store(app, json::object()).has_value());

    test::ChildProcess child({"--gtest_filter=StoreSecondProcess.Updates"}, CHILD_DIR_VARIABLE, dir.string());
    ASSERT_TRUE(child.started());
    // Start counting once the other process does, so that the two overlap.
    ASSERT_TRUE(qirv::testing::eventually([&] { return load_store(app).contains("child"); }));
    for (int i = 0; i < UPDATES_PER_PROCESS; ++i) ASSERT_TRUE(count_once(app, "parent", i).has_value());
    ASSERT_EQ(child.wait(), 0);

    json stored = load_store(app);
    EXPECT_EQ(stored["count"], 2 * UPDATES_PER_PROCESS);
    EXPECT_EQ(stored["parent"], UPDATES_PER_PROCESS - 1);
    EXPECT_EQ(stored["child"], UPDATES_PER_PROCESS - 1);
    std::cout << "writers took turns " << stored.value("switches", 0) << " times\n";
    reset_secure_store(app);
    testing::close_store();
}

}  // namespace
}  // namespace qirv::store
