// The API's view of the encrypted local store: `temp-base-url` read and kept
// through the real store in a temporary folder.

#include "api/context.h"
#include "store/store.h"
#include "store/store_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace qirv::api {
namespace {

// Finds no key and refuses to keep one, which leaves the key file as the way to open the store and
// keeps the tests away from the machine's own credentials.
class NoCredentials final : public store::CredentialStore {
public:
    store::CredentialRead read(std::string_view, std::string_view) override {
        return {store::CredentialRead::Outcome::not_found, {}, {}};
    }
    Result<void> write(std::string_view, std::string_view, std::string_view) override { return err("no keyring"); }
    Result<void> remove(std::string_view, std::string_view) override { return err("no keyring"); }
};

class LocalStore : public testing::Test {
protected:
    void SetUp() override {
        // The random number gives each test a folder of its own, so that parallel runs do not
        // share files.
        dir = std::filesystem::temp_directory_path() / ("qirv-api-store-" + std::to_string(std::random_device{}()));
        app.paths = std::make_shared<platform::FixedAppPaths>(dir);
        app.credentials = std::make_shared<NoCredentials>();
        context.settings.default_base_url = "https://default.test/";
    }
    void TearDown() override {
        // The open store belongs to the process, not to `app`, so it is closed before its folder
        // is deleted and before the next test starts.
        store::testing::close_store();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    store::StoreHandle app;
    ApiContext context;
};

TEST_F(LocalStore, ClosedStoreGivesTheDefaultAndRefusesToSave) {
    // Reading and saving differ here: a closed store reads like an empty one and gives the
    // default, while saving reports an error.
    store::testing::close_store();
    auto s = local_base_url_store(app);
    EXPECT_EQ(read_temp_base_url(context, *s), "https://default.test/");
    auto saved = s->store_base_url("https://m1.test/");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "secure store not initialized");
}

TEST_F(LocalStore, KeptBaseIsReadAfreshAndOtherEntriesSurvive) {
    // The fallback has to be accepted first, since saving is refused until the store is
    // initialized.
    ASSERT_TRUE(store::accept_key_file_fallback(app));
    ASSERT_TRUE(store::save_store(app, {{"device_id", "dev"}, {"temp-base-url", 5}}));
    auto s = local_base_url_store(app);
    // A value that is not a text counts as none.
    EXPECT_EQ(read_temp_base_url(context, *s), "https://default.test/");

    // The same `s` has already answered with the default, so the next read shows that it keeps no
    // earlier result.
    ASSERT_TRUE(s->store_base_url("https://m7.test/"));
    EXPECT_EQ(read_temp_base_url(context, *s), "https://m7.test/");
    // Loading the whole object shows that saving the base changes one entry and does not replace
    // the others.
    auto object = store::load_store(app);
    EXPECT_EQ(object["device_id"], "dev");
    EXPECT_EQ(object["temp-base-url"], "https://m7.test/");
}

}  // namespace
}  // namespace qirv::api
