/*
 * Drives the encrypted store through start-up, saving, loading, updating and reset, against a
 * temporary folder and a fake credential store whose faults a test can switch on. The installed
 * master key belongs to the process, not to a StoreHandle, so the fixture closes the store around
 * each test, and a test calls close_store and then init_secure_store to stand for a program
 * restart. A key must be installed, by init_secure_store or accept_key_file_fallback, before a
 * save can succeed. Results are checked on raw file bytes and on the fake's records as well as
 * through the store's own functions.
 */
#include "store/store.h"

#include "platform/files.h"
#include "store/fakes.h"
#include "store/store_crypto.h"
#include "store/store_testing.h"
#include "text/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>

namespace qirv::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeCredentialStore;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Binary mode keeps line-end translation away from sealed bytes. A file that cannot be opened
// gives an empty string, because the iterator starts at its end.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Makes the parent folders first, so a test can plant a file before the store has created its own
// folder. An existing file is replaced, not appended to.
void write_bytes(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Looks at the folder itself, not at subfolders. The error_code overloads make a missing folder
// give an empty list instead of an exception, so "nothing left behind" checks also hold when the
// folder was never created.
std::vector<fs::path> files_starting_with(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    return found;
}

// Turns the text form of a key, as held by the credential store, into a MasterKey that can be
// compared with the installed one.
MasterKey key_of(std::string_view base64) {
    auto bytes = text::base64_decode(base64);
    EXPECT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), MASTER_KEY_SIZE);
    std::array<std::uint8_t, MASTER_KEY_SIZE> raw{};
    // A failed EXPECT lets the function go on, so the copy is bounded by the smaller size: 33
    // decoded bytes would copy 32, and 31 would leave the last byte zero.
    std::copy_n(bytes->begin(), std::min(bytes->size(), raw.size()), raw.begin());
    return MasterKey(raw);
}

// Stands for a system on which the data folder cannot be found: each lookup fails with the same
// text, which callers are expected to pass on unchanged.
class FailingPaths final : public platform::AppPaths {
public:
    Result<fs::path> app_data_dir() const override { return err("unknown path"); }
};

// Gives each test its own folder, credentials and handle, and starts it with no key installed.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() : creds(std::make_shared<FakeCredentialStore>()) {
        // Only composes the path. Neither folder is created here, which lets a test check that a
        // start-up without a decision left the disk untouched.
        dir = tmp.path() / "Roaming" / "com.qirv.app";
        // The fixture and the handle share one fake, so a change to creds in the middle of a test
        // takes effect at the store's next call.
        app = {std::make_shared<platform::FixedAppPaths>(dir), creds};
        testing::close_store();
    }
    ~StoreTest() override {
        // A hook may capture locals of the test body by reference, and those are gone by now.
        // Clearing it here also covers a test that an ASSERT ended early.
        testing::set_before_replace_hook(nullptr);
        testing::close_store();
    }

    fs::path store_file() const { return dir / "qirv_store.enc"; }
    fs::path key_file() const { return dir / ".master.key"; }

    // Open with a credential-store key and one saved object.
    void open_with(const json& object) {
        ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
        ASSERT_TRUE(save_store(app, object).has_value());
    }

    // Declared first and so destroyed last, after the handle and the credentials that were used
    // with the folder.
    TempDir tmp;
    fs::path dir;
    std::shared_ptr<FakeCredentialStore> creds;
    StoreHandle app;
};

TEST_F(StoreTest, FreshInstallCreatesCredentialAndFileOnFirstSave) {
    EXPECT_FALSE(store_exists(app));
    EXPECT_EQ(current_master_key().error().message, "secure store not initialized");

    auto status = init_secure_store(app);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, SecureStoreStatus::ok);
    EXPECT_EQ(to_string(*status), "ok");
    auto secret = creds->master_key_text();
    ASSERT_TRUE(secret);
    // 32 key bytes make eleven base64 groups of four characters, the last one padded with a single
    // "=": 44 in all.
    EXPECT_EQ(secret->size(), 44u);
    EXPECT_EQ(current_master_key().value(), key_of(*secret));
    // Installing a key writes no store file. Until the first save the store reads as an empty
    // object.
    EXPECT_FALSE(store_exists(app));
    EXPECT_EQ(load_store(app), json::object());

    ASSERT_TRUE(save_store(app, json{{"b", 1}, {"a", "x"}, {"B", nullptr}, {"\xc3\xa9", true}}).has_value());
    EXPECT_TRUE(store_exists(app));
    EXPECT_FALSE(fs::exists(key_file()));

    // The file is nonce || ciphertext || tag of the compact, key-sorted text.
    const std::string sealed = read_bytes(store_file());
    // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), and "é", whose first byte is
    // 0xC3, comes last. The text is 34 bytes long because "é" takes two.
    const std::string expected = R"({"B":null,"a":"x","b":1,"é":true})";
    EXPECT_EQ(sealed.size(), NONCE_SIZE + expected.size() + TAG_SIZE);
    EXPECT_EQ(unseal(key_of(*secret), sealed), expected);

    // A later run finds the same credential and reads the same object.
    testing::close_store();
    EXPECT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    EXPECT_EQ(creds->master_key_text(), secret);
    EXPECT_EQ(load_store(app), (json{{"a", "x"}, {"b", 1}, {"B", nullptr}, {"\xc3\xa9", true}}));
}

TEST_F(StoreTest, ClosedStoreReadsEmptyAndRefusesWrites) {
    open_with({{"temp-base-url", "https://a.example/"}});
    testing::close_store();
    const std::string before = read_bytes(store_file());

    // Existence is a question about the file and needs no key. Reading does need one, and without
    // it gives an empty object rather than an error.
    EXPECT_TRUE(store_exists(app));
    EXPECT_EQ(load_store(app), json::object());
    EXPECT_EQ(store_get_string(app, "temp-base-url"), std::nullopt);
    EXPECT_EQ(save_store(app, {{"x", 1}}).error().message, "secure store not initialized");
    // The missing key must be noticed before the callback runs, so that a caller's side effects do
    // not happen for an update that cannot be saved.
    bool called = false;
    EXPECT_EQ(update_store(app, [&](json&) { called = true; }).error().message, "secure store not initialized");
    EXPECT_FALSE(called);
    EXPECT_EQ(read_bytes(store_file()), before);
}

// Each save takes a new nonce, so equal text gives a file of equal length that starts differently.
// Reusing a nonce under one key would break the protection of the cipher.
TEST_F(StoreTest, TwoSavesOfOneObjectDifferInNonceOnly) {
    open_with({{"k", "v"}});
    const std::string first = read_bytes(store_file());
    ASSERT_TRUE(save_store(app, {{"k", "v"}}).has_value());
    const std::string second = read_bytes(store_file());
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first.substr(0, NONCE_SIZE), second.substr(0, NONCE_SIZE));
}

TEST_F(StoreTest, UnreadableFilesReadEmptyAndAreKeptAsideOnSave) {
    const MasterKey other = new_master_key();
    struct Case {
        const char* name;
        std::function<std::string(const std::string& good)> damage;
    };
    // The table has three kinds of damage: files cut short, files whose bytes or key fail
    // authentication, and files that unseal well but hold no JSON object. The lambdas that ask for
    // the current key may stand before open_with because they run only in the loop below.
    const Case cases[] = {
        {"27 bytes", [](const std::string& good) { return good.substr(0, 27); }},
        {"empty file", [](const std::string&) { return std::string(); }},
        {"ciphertext byte changed", [](std::string s) { s[NONCE_SIZE] ^= 0x01; return s; }},
        {"tag byte changed", [](std::string s) { s.back() ^= 0x80; return s; }},
        {"nonce byte changed", [](std::string s) { s[0] ^= 0x01; return s; }},
        {"other key", [&](const std::string&) { return seal(other, R"({"k":"v"})").value(); }},
        {"not JSON", [&](const std::string&) { return seal(current_master_key().value(), "{nope").value(); }},
        {"JSON array", [&](const std::string&) { return seal(current_master_key().value(), "[1,2]").value(); }},
        {"JSON text", [&](const std::string&) { return seal(current_master_key().value(), "\"s\"").value(); }},
    };
    open_with({{"k", "v"}});
    const std::string good = read_bytes(store_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = c.damage(good);
        write_bytes(store_file(), bad);

        EXPECT_EQ(load_store(app), json::object());
        EXPECT_EQ(store_get_string(app, "k"), std::nullopt);
        // Reading leaves the damaged file where it is. It is moved aside only when a write is
        // about to take its place.
        EXPECT_TRUE(store_exists(app));

        // The update starts from an empty object, since the damaged file reads as one. The result
        // therefore holds "fresh" alone, without the old "k".
        ASSERT_TRUE(update_store(app, [](json& o) { o["fresh"] = 1; }).has_value());
        EXPECT_EQ(load_store(app), (json{{"fresh", 1}}));
        auto aside = files_starting_with(dir, "qirv_store.enc.unreadable-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_bytes(aside[0]), bad);
        // Clears the copy and puts the good file back, so each case starts alike and the count of
        // one holds for each of them.
        fs::remove(aside[0]);
        write_bytes(store_file(), good);
    }
    // A readable file is simply replaced.
    ASSERT_TRUE(save_store(app, {{"k", "w"}}).has_value());
    EXPECT_TRUE(files_starting_with(dir, "qirv_store.enc.unreadable-").empty());
}

// The three saves normally fall within one second, so a name made of a timestamp in whole seconds
// would not be enough to keep the copies apart.
TEST_F(StoreTest, KeptAsideFilesNeverOverwriteEachOther) {
    open_with({{"k", 1}});
    for (int i = 0; i < 3; ++i) {
        write_bytes(store_file(), "garbage " + std::to_string(i));
        ASSERT_TRUE(save_store(app, {{"k", i}}).has_value());
    }
    EXPECT_EQ(files_starting_with(dir, "qirv_store.enc.unreadable-").size(), 3u);
}

TEST_F(StoreTest, NewCredentialKeyKeepsTheKeyFileStoreAside) {
    creds->available = false;
    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    ASSERT_TRUE(save_store(app, {{"logged_user_name", "a@b.c"}}).has_value());
    const std::string under_file_key = read_bytes(store_file());

    // Next run: the credential store works again and serves a new key.
    testing::close_store();
    creds->available = true;
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    // The file is still sealed under the key from the key file, so the new key cannot open it and
    // it counts as unreadable.
    EXPECT_EQ(load_store(app), json::object());
    ASSERT_TRUE(save_store(app, {{"device_id", "x"}}).has_value());

    auto aside = files_starting_with(dir, "qirv_store.enc.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    // The old bytes must survive unchanged, because the earlier key can still open them.
    EXPECT_EQ(read_bytes(aside[0]), under_file_key);
}

TEST_F(StoreTest, CredentialSecretsThatAreNoKey) {
    struct Case {
        std::string secret;
        std::string error;
    };
    // The encoding of 32 bytes ends in one "=", so its first 43 characters are the same key
    // without padding.
    const std::string key44 = text::base64_encode(std::string(32, 'k'));
    const std::string no_padding = key44.substr(0, 43);
    std::string bad_symbol = key44;
    bad_symbol[0] = '!';
    // The first two secrets fail in the decoder, whose own text must follow the prefix. The 31-
    // and 33-byte ones decode well and are then refused for their length.
    const Case cases[] = {
        {no_padding, "master key decode: " + text::base64_decode(no_padding).error().message},
        {bad_symbol, "master key decode: " + text::base64_decode(bad_symbol).error().message},
        {text::base64_encode(std::string(31, 'k')), "master key has invalid length"},
        {text::base64_encode(std::string(33, 'k')), "master key has invalid length"},
        {"", "master key has invalid length"},
    };
    // A usable key file must not be consulted, and the installed key stays.
    write_bytes(key_file(), std::string(32, 'f'));
    // A known key is installed first, and the store is not closed between cases, so each failed
    // start-up can be shown to leave that key in place.
    const MasterKey installed = new_master_key();
    creds->set_master_key_text(text::base64_encode(std::span<const std::uint8_t>(installed.bytes())));
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        creds->set_master_key_text(c.secret);
        auto status = init_secure_store(app);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().message, c.error);
        EXPECT_THAT(status.error().message, StartsWith("master key "));
        EXPECT_EQ(current_master_key().value(), installed);
        EXPECT_EQ(creds->master_key_text(), c.secret);  // not replaced
    }
    EXPECT_EQ(read_bytes(key_file()), std::string(32, 'f'));
}

TEST_F(StoreTest, UnavailableCredentialStoreFallsBackToTheKeyFile) {
    creds->available = false;
    auto status = init_secure_store(app);
    ASSERT_TRUE(status.has_value());
    // needs_decision is a successful result, not an error, yet no key is installed. Saves stay
    // refused until accept_key_file_fallback is called.
    EXPECT_EQ(*status, SecureStoreStatus::needs_decision);
    EXPECT_EQ(to_string(*status), "needs_decision");
    EXPECT_FALSE(fs::exists(dir));  // created nothing
    // Once the read reports the credential store as unavailable, no write is even tried.
    EXPECT_EQ(creds->writes, 0);
    EXPECT_FALSE(current_master_key().has_value());

    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    EXPECT_EQ(read_bytes(key_file()).size(), MASTER_KEY_SIZE);
    ASSERT_TRUE(save_store(app, {{"kill_switch_enabled", true}}).has_value());

    // A later run, credential store still unavailable: the key file serves.
    testing::close_store();
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    EXPECT_EQ(load_store(app), (json{{"kill_switch_enabled", true}}));
    // The key from the key file is not copied into the credential store.
    EXPECT_TRUE(creds->entries.empty());
}

// Lets each read wait a moment for a second one, so that two overlapping
// start-up checks both ask before either has written.
class RendezvousCredentials final : public CredentialStore {
public:
    explicit RendezvousCredentials(std::shared_ptr<FakeCredentialStore> inner) : inner_(std::move(inner)) {}
    CredentialRead read(std::string_view service, std::string_view account) override {
        {
            std::unique_lock lock(mutex_);
            ++reading_;
            cv_.notify_all();
            // The wait is limited because start-up checks may run one after the other: the second
            // read then cannot begin until the first check is done, and an unlimited wait would
            // hang. In that case the first read goes on after 500 ms, and the second finds the
            // count at 2 and passes at once.
            cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return reading_ >= 2; });
        }
        // The lock is released before the inner read, so it covers nothing but the meeting of the
        // two readers.
        return inner_->read(service, account);
    }
    Result<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
        return inner_->write(service, account, secret);
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        return inner_->remove(service, account);
    }

private:
    std::shared_ptr<FakeCredentialStore> inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Counts reads begun so far and never goes down, so from the second one on no read waits.
    int reading_ = 0;
};

TEST_F(StoreTest, OverlappingStartUpChecksAgreeOnOneKey) {
    // Only the handle uses the wrapper. The test still inspects the inner fake through creds.
    StoreHandle both{app.paths, std::make_shared<RendezvousCredentials>(creds)};
    std::vector<std::thread> checks;
    for (int i = 0; i < 2; ++i)
        checks.emplace_back([&] { EXPECT_EQ(init_secure_store(both).value(), SecureStoreStatus::ok); });
    for (auto& t : checks) t.join();

    // One key, and the one installed is the one the next run will find.
    EXPECT_EQ(creds->writes, 1);
    ASSERT_TRUE(creds->master_key_text());
    EXPECT_EQ(current_master_key().value(), key_of(*creds->master_key_text()));
}

TEST_F(StoreTest, RefusedCredentialWriteFallsBackWithoutKeepingTheNewKey) {
    creds->refuse_writes = true;
    EXPECT_EQ(init_secure_store(app).value(), SecureStoreStatus::needs_decision);
    // The fake counts attempts, refused ones included. The single attempt shows that a key was
    // made and offered, and the next line that it was not installed.
    EXPECT_EQ(creds->writes, 1);
    EXPECT_FALSE(current_master_key().has_value());

    // With a key file present, a refused write no longer needs a decision: the same start-up now
    // installs the key from that file.
    write_bytes(key_file(), std::string(32, 'z'));
    EXPECT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    EXPECT_EQ(current_master_key().value(), MasterKey(std::array<std::uint8_t, 32>{
                                                    'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z',
                                                    'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z',
                                                    'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'}));
}

// A key file that is present but not 32 bytes long is an error, unlike a missing one, which gives
// needs_decision. The sizes cover an empty file and one byte to either side.
TEST_F(StoreTest, KeyFileOfWrongLengthIsAnError) {
    creds->available = false;
    for (std::size_t size : {0u, 31u, 33u}) {
        SCOPED_TRACE(size);
        write_bytes(key_file(), std::string(size, 'k'));
        auto status = init_secure_store(app);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().message, "fallback key file has invalid length");
        EXPECT_FALSE(current_master_key().has_value());
    }
}

TEST_F(StoreTest, AcceptingAgainKeepsThePreviousKeyFileAside) {
    creds->available = false;
    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    const std::string first = read_bytes(key_file());
    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    // Each acceptance makes a new key. The previous one is kept under another name, since a store
    // sealed with it could not be opened otherwise.
    EXPECT_NE(read_bytes(key_file()), first);
    auto aside = files_starting_with(dir, ".master.key.replaced-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_bytes(aside[0]), first);
}

TEST_F(StoreTest, ResetRemovesEverythingButTheLegacyFile) {
    write_bytes(dir / "qirv_store.json", "{}");
    open_with({{"device_id", "d"}});
    write_bytes(key_file(), std::string(32, 'k'));
    write_bytes(dir / "qirv_store.enc.unreadable-20260101T000000Z", "old");
    // Has the form of a temporary file left by a save that did not finish: the store's prefix, a
    // process id and a number.
    write_bytes(dir / (platform::temp_file_prefix(store_file()) + "1-0"), "half");
    // Written a second time because open_with installed a key, and that removes the legacy file.
    // Without this line the check after the reset would find nothing to keep.
    write_bytes(dir / "qirv_store.json", "{}");

    reset_secure_store(app);
    EXPECT_FALSE(store_exists(app));
    EXPECT_FALSE(creds->master_key_text());
    EXPECT_FALSE(current_master_key().has_value());
    EXPECT_EQ(load_store(app), json::object());
    EXPECT_FALSE(fs::exists(key_file()));
    // One prefix covers the store file, the copies set aside and the temporary files.
    EXPECT_TRUE(files_starting_with(dir, "qirv_store.enc").empty());
    EXPECT_TRUE(fs::exists(dir / "qirv_store.json"));

    // Each step runs although the one before failed.
    write_bytes(store_file(), "x");
    // Makes the removal of the credential fail, while the store file must still be deleted.
    creds->available = false;
    reset_secure_store(app);
    EXPECT_FALSE(fs::exists(store_file()));

    // The next key installation removes the legacy file.
    creds->available = true;
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    EXPECT_FALSE(fs::exists(dir / "qirv_store.json"));
}

TEST_F(StoreTest, KeyFileInstallationAlsoRemovesTheLegacyFile) {
    creds->available = false;
    write_bytes(dir / "qirv_store.json", "{}");
    // Asking for a decision installs no key, so the legacy file stays until the fallback is
    // accepted.
    EXPECT_EQ(init_secure_store(app).value(), SecureStoreStatus::needs_decision);
    EXPECT_TRUE(fs::exists(dir / "qirv_store.json"));
    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    EXPECT_FALSE(fs::exists(dir / "qirv_store.json"));
}

TEST_F(StoreTest, StringEntries) {
    open_with({{"n", 5}, {"null", nullptr}, {"empty", ""}, {"t", "text"}, {"o", json::object()}, {"b", false}});
    // Only JSON strings are returned. A number, null, object or boolean gives nullopt just as an
    // absent key does, while an empty string is a value of its own.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"n", std::nullopt},  {"null", std::nullopt}, {"empty", ""},       {"t", "text"},
        {"o", std::nullopt},  {"b", std::nullopt},    {"absent", std::nullopt},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(store_get_string(app, key), expected) << key;
}

TEST_F(StoreTest, OverlappingUpdatesAllSurvive) {
    open_with(json::object());
    constexpr int threads = 8, rounds = 25;
    std::vector<std::thread> workers;
    // Each worker captures t by value, because the loop changes it while the threads run. What
    // they capture by reference outlives them, as they are joined below.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Reading, changing and writing must happen as one unit. If two threads both read
                // a count of 7, both would write 8 and one update would be lost.
                auto done = update_store(app, [&](json& o) {
                    o[fmt::format("t{}", t)] = r;
                    o["count"] = o.value("count", 0) + 1;
                });
                EXPECT_TRUE(done.has_value());
            }
        });
    // Readers meanwhile always see a whole store, never a part.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(load_store(app).is_object());
    for (auto& w : workers) w.join();

    json stored = load_store(app);
    // 8 threads with 25 rounds each make 200. A lower count means that an update was overwritten.
    EXPECT_EQ(stored["count"], threads * rounds);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(stored[fmt::format("t{}", t)], rounds - 1);
}

TEST_F(StoreTest, CrashBeforeReplaceLeavesTheOldStore) {
    open_with({{"connect_timeout_secs", 60}});
    fs::path left;
    // The hook runs when the temporary file is complete but has not yet replaced the store. Its
    // error ends the save and reaches the caller unchanged.
    testing::set_before_replace_hook([&](const fs::path& temp) -> Result<void> {
        left = temp;
        return err("simulated crash");
    });
    auto saved = update_store(app, [](json& o) { o["connect_timeout_secs"] = 90; });
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "simulated crash");
    ASSERT_TRUE(fs::exists(left));  // the half-done write's temporary file
    // The temporary file has to be in the store's own folder, because a rename can replace the
    // target in one step only within one file system.
    EXPECT_EQ(left.parent_path(), dir);
    EXPECT_EQ(load_store(app), (json{{"connect_timeout_secs", 60}}));

    // A stray partial temp file does not disturb anything either.
    write_bytes(dir / (platform::temp_file_prefix(store_file()) + "99-99"), "par");
    testing::set_before_replace_hook(nullptr);
    ASSERT_TRUE(update_store(app, [](json& o) { o["connect_timeout_secs"] = 90; }).has_value());
    EXPECT_EQ(load_store(app), (json{{"connect_timeout_secs", 90}}));
    EXPECT_FALSE(fs::exists(left));  // this process's own leftover goes with the next save
}

// Each kill during a save leaves an older encrypted copy (or a copy of the
// key) behind; the next save or start removes those of processes that are gone.
TEST_F(StoreTest, TemporaryFilesOfCrashedWritersAreRemoved) {
    open_with({{"k", 1}});
    const std::string gone = "999999999";  // no process has this id
    // Plants three files per name, such as "qirv_store.enc.tmp-999999999-0", so a clean-up that
    // stops after the first would be noticed.
    auto leave = [&](const std::string& name) {
        for (int n = 0; n < 3; ++n) write_bytes(dir / fmt::format("{}.tmp-{}-{}", name, gone, n), "old copy");
    };
    leave("qirv_store.enc");
    leave(".master.key");
    // Shares the prefix but has no process id and number after it, so the clean-up must leave it
    // alone.
    write_bytes(dir / "qirv_store.enc.tmp-notes", "not ours");
    ASSERT_TRUE(save_store(app, {{"k", 2}}).has_value());
    // The search includes the process id, since the shorter prefix would also match the notes file
    // that has to stay.
    EXPECT_TRUE(files_starting_with(dir, "qirv_store.enc.tmp-" + gone).empty());
    EXPECT_TRUE(files_starting_with(dir, ".master.key.tmp-").empty());
    EXPECT_TRUE(fs::exists(dir / "qirv_store.enc.tmp-notes"));

    // At start, before any save.
    leave("qirv_store.enc");
    // Closing and starting again without a save shows that start-up does the clean-up by itself.
    testing::close_store();
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    EXPECT_TRUE(files_starting_with(dir, "qirv_store.enc.tmp-" + gone).empty());
    EXPECT_EQ(load_store(app), (json{{"k", 2}}));
}

TEST_F(StoreTest, SaveRejectsValuesThatAreNoObject) {
    open_with({{"k", 1}});
    const std::string before = read_bytes(store_file());
    for (const json& bad : {json::array({1}), json(5), json(nullptr), json("s")}) {
        EXPECT_FALSE(save_store(app, bad).has_value()) << bad.dump();
    }
    // The callback may replace the whole value, so the type has to be checked after it has run,
    // not only on what was loaded.
    EXPECT_FALSE(update_store(app, [](json& o) { o = json::array(); }).has_value());
    EXPECT_EQ(read_bytes(store_file()), before);
}

// A store the next load would refuse as too large is not written at all.
TEST_F(StoreTest, SaveRefusesAStoreTooLargeToReadBack) {
    open_with({{"k", 1}});
    auto saved = save_store(app, {{"k", std::string(MAX_STORE_FILE_SIZE, 'x')}});
    ASSERT_FALSE(saved.has_value());
    // The limit applies to the sealed file. The text {"k":"..."} adds 8 characters around the
    // value, and the nonce and tag come on top.
    EXPECT_EQ(saved.error().message, fmt::format("store too large: {} bytes (at most {})",
                                                 MAX_STORE_FILE_SIZE + 8 + NONCE_SIZE + TAG_SIZE, MAX_STORE_FILE_SIZE));
    EXPECT_EQ(load_store(app), (json{{"k", 1}}));
}

TEST_F(StoreTest, InvalidUtf8IsRefusedWithTheWritersText) {
    open_with({{"k", 1}});
    // The byte 0xFF cannot occur in UTF-8. The JSON writer throws on it, and the save must turn
    // that into an error carrying the writer's text, with the old store untouched.
    auto saved = save_store(app, {{"k", "\xff"}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().message, HasSubstr("invalid UTF-8"));
    EXPECT_EQ(load_store(app), (json{{"k", 1}}));
}

TEST_F(StoreTest, FileSystemFailuresCarryTheOsText) {
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    // The store folder's place is taken by a file.
    write_bytes(dir.parent_path() / "blocker", "");
    fs::create_directories(dir.parent_path());
    // Start-up may or may not have created the folder, and remove_all accepts both. With a file
    // under that name, nothing can be created below it.
    fs::remove_all(dir);
    write_bytes(dir, "not a folder");
    auto saved = save_store(app, {{"k", 1}});
    ASSERT_FALSE(saved.has_value());
    // The wording and the number differ between systems, so only the form of the ending is
    // checked.
    EXPECT_THAT(saved.error().message, AllOf(HasSubstr(" (os error "), EndsWith(")")));

    creds->available = false;
    auto accepted = accept_key_file_fallback(app);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_THAT(accepted.error().message, AllOf(HasSubstr(" (os error "), EndsWith(")")));
}

TEST_F(StoreTest, UnresolvableFolder) {
    StoreHandle lost{std::make_shared<FailingPaths>(), creds};
    EXPECT_EQ(store_dir(lost).error().message, "unknown path");
    EXPECT_FALSE(store_exists(lost));

    creds->available = false;
    // Without a credential store the key file is needed, and so is the folder. The path error is
    // passed on instead of asking for a decision that could not be carried out.
    EXPECT_EQ(init_secure_store(lost).error().message, "unknown path");
    EXPECT_EQ(accept_key_file_fallback(lost).error().message, "unknown path");

    creds->available = true;
    // With the key in the credential store, start-up succeeds without a folder. Loading then gives
    // an empty object, and only a save reports the missing path.
    ASSERT_EQ(init_secure_store(lost).value(), SecureStoreStatus::ok);
    EXPECT_EQ(load_store(lost), json::object());
    EXPECT_EQ(save_store(lost, {{"k", 1}}).error().message, "unknown path");
    reset_secure_store(lost);
    // The credential is removed although the folder, and with it the files to delete, could not be
    // found.
    EXPECT_FALSE(creds->master_key_text());
}

}  // namespace
}  // namespace qirv::store
