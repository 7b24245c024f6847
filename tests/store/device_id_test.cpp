/*
 * Checks that the device identifier is a random version 4 UUID which an open store keeps under
 * "device_id" until a reset. The fixture gives each test a folder and in-memory credentials of its
 * own. The open state is not part of the handle, so the store is closed before and after each
 * test. A test must call init_secure_store before it can expect an identifier to persist.
 */
#include "store/device_id.h"

#include "store/fakes.h"
#include "store/store_testing.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qirv::store {
namespace {

using nlohmann::json;

// Accepts the 8-4-4-4-12 form in lowercase hex alone: a dash must stand at 8, 13, 18 and 23 and
// nowhere else.
bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant bits 10xx leave just 8, 9, a or b.
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

class DeviceIdTest : public ::testing::Test {
protected:
    DeviceIdTest() : creds(std::make_shared<test::FakeCredentialStore>()) {
        app = {std::make_shared<platform::FixedAppPaths>(tmp.path() / "com.qirv.app"), creds};
        testing::close_store();
    }
    ~DeviceIdTest() override { testing::close_store(); }

    // Declared first and so destroyed last, after the handle that points into the folder.
    test::TempDir tmp;
    std::shared_ptr<test::FakeCredentialStore> creds;
    StoreHandle app;
};

TEST_F(DeviceIdTest, RandomUuidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = random_uuid_v4();
        EXPECT_TRUE(is_uuid_v4(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(DeviceIdTest, ClosedStoreYieldsAFreshIdentifierEachTime) {
    const std::string a = get_or_create_device_id(app);
    const std::string b = get_or_create_device_id(app);
    EXPECT_TRUE(is_uuid_v4(a));
    EXPECT_TRUE(is_uuid_v4(b));
    EXPECT_NE(a, b);
    // Asking for an identifier must not create a store as a side effect.
    EXPECT_FALSE(store_exists(app));
}

TEST_F(DeviceIdTest, KeptAcrossCallsAndRunsUntilReset) {
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    const std::string id = get_or_create_device_id(app);
    EXPECT_EQ(get_or_create_device_id(app), id);
    EXPECT_EQ(store_get_string(app, "device_id"), id);

    // Closing and opening again stands in for a new run of the program: the identifier must now
    // come from the file.
    testing::close_store();
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    EXPECT_EQ(get_or_create_device_id(app), id);

    reset_secure_store(app);
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    const std::string after = get_or_create_device_id(app);
    EXPECT_NE(after, id);
    EXPECT_EQ(get_or_create_device_id(app), after);
}

TEST_F(DeviceIdTest, StoredTextIsReturnedAsIsAndOtherValuesAreReplaced) {
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    // An empty string is still a string, so it is returned and not replaced.
    ASSERT_TRUE(save_store(app, {{"device_id", ""}, {"other", 1}}).has_value());
    EXPECT_EQ(get_or_create_device_id(app), "");

    // A number is no identifier. It is replaced by a new UUID, and the entry "other" must survive
    // that save.
    ASSERT_TRUE(save_store(app, {{"device_id", 5}, {"other", 1}}).has_value());
    const std::string id = get_or_create_device_id(app);
    EXPECT_TRUE(is_uuid_v4(id));
    EXPECT_EQ(load_store(app), (json{{"device_id", id}, {"other", 1}}));
}

TEST_F(DeviceIdTest, ConcurrentFirstCallsAgreeOnOneIdentifier) {
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // Each thread writes to its own element. The vector already has its final size, so the
    // references stay valid.
    for (auto& id : ids) threads.emplace_back([&] { id = get_or_create_device_id(app); });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    // Agreement among the threads is not enough: the stored value must be the one they were given.
    EXPECT_EQ(store_get_string(app, "device_id"), ids[0]);
}

}  // namespace
}  // namespace qirv::store
