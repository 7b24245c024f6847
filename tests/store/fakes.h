/*
 * Keeps credentials in a map in place of the system's keyring, and provides a temporary folder for
 * a store. Tests steer the fake through its public flags and look at its entries and call
 * counters, while one mutex guards the methods. The flags, counters and map are also reachable
 * without that lock, so touch them directly only while no other thread uses the store.
 */
#pragma once
// A credential store in memory and a temporary store folder for the tests.

#include "store/credentials.h"
#include "temp_dir.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qirv::store::test {

class FakeCredentialStore final : public CredentialStore {
public:
    using Key = std::pair<std::string, std::string>;

    CredentialRead read(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        // Counted before the availability check, so failed attempts are included; write and remove
        // count likewise.
        ++reads;
        if (!available) return {CredentialRead::Outcome::unavailable, {}, "fake: no logon session"};
        auto it = entries.find(Key(service, account));
        if (it == entries.end()) return {CredentialRead::Outcome::not_found, {}, {}};
        return {CredentialRead::Outcome::found, it->second, {}};
    }
    Result<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        ++writes;
        // refuse_writes makes writing alone fail, while reads and removals go on working.
        if (!available || refuse_writes) return err("fake: write refused");
        entries[Key(service, account)] = std::string(secret);
        return ok();
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        ++removes;
        if (!available) return err("fake: no logon session");
        // Removing an absent entry is an error here too, as it is in the system stores' tests.
        if (entries.erase(Key(service, account)) == 0) return err("fake: not found");
        return ok();
    }

    // Looks at the map directly: it works while the fake is unavailable and does not count as a
    // read.
    std::optional<std::string> master_key_text() {
        std::lock_guard lock(mutex_);
        auto it = entries.find(Key("com.qirv.app", "master_key"));
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    // Plants a key text unchecked, even while writes are refused, so a test can start from a
    // malformed key.
    void set_master_key_text(std::string text) {
        std::lock_guard lock(mutex_);
        entries[Key("com.qirv.app", "master_key")] = std::move(text);
    }

    bool available = true;
    bool refuse_writes = false;
    std::map<Key, std::string> entries;
    int reads = 0, writes = 0, removes = 0;

private:
    std::mutex mutex_;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir : public qirv::testing::TempDir {
public:
    TempDir() : qirv::testing::TempDir("qirv-store-test-") {}
};

}  // namespace qirv::store::test
