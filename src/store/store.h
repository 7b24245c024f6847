#pragma once
// Module store: the encrypted local store, its master key in the OS credential
// store (libsecret, Windows Credential Manager) or the key file, and the
// device id. Only core, text, platform, crypto and libgcrypt; no network, no
// runtime, nothing of the API or tunnels.
//
// The encrypted local store: one JSON object kept between runs in
// "qirv_store.enc" (12-byte nonce, AES-256-GCM ciphertext, 16-byte tag) in the
// application-data folder, under a 32-byte master key from the credential
// store or, once the user agreed, from the key file ".master.key".
//
// Until a key is installed (init_secure_store / accept_key_file_fallback) the
// store is closed: load_store yields {} and save_store fails.
//
// Writers should use update_store: it loads, changes and saves under one
// process-wide lock and an advisory lock on "qirv_store.lock" in the store
// folder, so overlapping commands, and copies of the program running at the
// same time, never lose each other's change. Loads take neither file lock.
//
// Only regular files are read from the folder (no links, FIFOs or devices),
// of at most MAX_STORE_FILE_SIZE / MAX_KEY_FILE_SIZE bytes. Temporary files
// that interrupted saves left behind are removed at the next save or start.
// On Linux a folder or key file of this user that others may read is made
// private (0700 / 0600), with a warning.

#include "core/result.h"
#include "platform/app_paths.h"
#include "store/credentials.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::store {

inline constexpr std::string_view STORE_FILE_NAME = "qirv_store.enc";
inline constexpr std::string_view KEY_FILE_NAME = ".master.key";
inline constexpr std::string_view LEGACY_STORE_FILE_NAME = "qirv_store.json";
inline constexpr std::string_view MASTER_KEY_ACCOUNT = "master_key";
inline constexpr std::string_view LOCK_FILE_NAME = "qirv_store.lock";

// Far above what the store holds; a larger file is no store of ours.
inline constexpr std::size_t MAX_STORE_FILE_SIZE = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_KEY_FILE_SIZE = 4096;

inline constexpr std::size_t MASTER_KEY_SIZE = 32;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;

// What the store needs of the application: where its folder is and which
// credential store holds the master key. Cheap to copy.
struct StoreHandle {
    std::shared_ptr<const platform::AppPaths> paths;
    std::shared_ptr<CredentialStore> credentials;

    // The OS folder and credential store.
    static StoreHandle system();
};

// The master key, wiped from memory when dropped.
class MasterKey {
public:
    MasterKey() = default;
    explicit MasterKey(const std::array<std::uint8_t, MASTER_KEY_SIZE>& bytes) : bytes_(bytes) {}
    MasterKey(const MasterKey&) = default;
    MasterKey& operator=(const MasterKey&) = default;
    ~MasterKey();

    const std::array<std::uint8_t, MASTER_KEY_SIZE>& bytes() const { return bytes_; }
    friend bool operator==(const MasterKey&, const MasterKey&) = default;

private:
    std::array<std::uint8_t, MASTER_KEY_SIZE> bytes_{};
};

enum class SecureStoreStatus {
    ok,              // a key is installed; the store is open
    needs_decision,  // no credential and no key file: the user must agree to a key file
};
// "ok" or "needs_decision", as the user interface receives it.
std::string_view to_string(SecureStoreStatus status);

// The store folder, or "unknown path".
Result<std::filesystem::path> store_dir(const StoreHandle& app);

// The installed key, or "secure store not initialized".
Result<MasterKey> current_master_key();

// Installs the key from the credential store (created there on first use) or
// from the key file; "needs_decision" when neither can serve one.
Result<SecureStoreStatus> init_secure_store(const StoreHandle& app);

// Creates a new key in the key file and installs it.
Result<void> accept_key_file_fallback(const StoreHandle& app);

// Closes the store and deletes the credential, the key file and the store
// file. Never fails.
void reset_secure_store(const StoreHandle& app);

// True when the store file exists; needs no key.
bool store_exists(const StoreHandle& app);

// Deletes the legacy plain-text store, ignoring every failure.
void remove_legacy_store(const StoreHandle& app);

// The stored object; {} when the store is closed, absent or unreadable.
nlohmann::json load_store(const StoreHandle& app);

// Replaces the stored object with `object` (written compactly, keys sorted).
Result<void> save_store(const StoreHandle& app, const nlohmann::json& object);

// Load, change and save as one step, serialised with every other writer.
// `change` gets the current object ({} when closed, absent or unreadable).
Result<void> update_store(const StoreHandle& app, const std::function<void(nlohmann::json&)>& change);

// The text under `key`; none when absent, null or not a string.
std::optional<std::string> store_get_string(const StoreHandle& app, std::string_view key);

}  // namespace qirv::store
