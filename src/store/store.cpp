#include "store/store.h"

#include "core/log.h"
#include "platform/files.h"
#include "store/store_crypto.h"
#include "store/store_testing.h"
#include "text/base64.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace qirv::store {
namespace {

namespace fs = std::filesystem;

const log::Target log{"qirv_lib::store"};

constexpr std::string_view SERVICE = platform::APP_IDENTIFIER;

// The installed master key. Held only while the key is copied in or out.
std::shared_mutex key_mutex;
std::optional<MasterKey> key_slot;

// Serialises every change of the store's files (load-change-save cycles,
// saves, key installation, reset), so overlapping commands never lose each
// other's change and a reset cannot race a save into writing a store under a
// key that is being thrown away. Loads take it shared: Windows refuses to
// rename a new store over a file that a reader holds open. Taken before
// key_mutex, never after.
std::shared_mutex update_mutex;

// Serialises the operations that choose, create or drop the master key.
// Without it two start-up checks on a fresh installation could each create a
// key: the credential store would keep one while the slot holds the other,
// and the next run could not read what this one saved. Held while the
// credential store is asked, which may wait for the user; nothing but these
// operations waits for it. Taken before update_mutex, never after.
std::mutex key_source_mutex;

std::function<Result<void>(const fs::path&)> before_replace_hook;

// The caller holds update_mutex, so no save is halfway under the old key.
void install_key_locked(const MasterKey& key) {
    std::unique_lock lock(key_mutex);
    key_slot = key;
}

void install_key(const MasterKey& key) {
    std::unique_lock update(update_mutex);
    install_key_locked(key);
}

// What the store file holds under a given key.
struct StoreFile {
    enum class State { absent, unreadable, object };
    State state = State::absent;
    nlohmann::json object = nlohmann::json::object();
};

StoreFile read_store_file(const fs::path& file, const MasterKey& key) {
    if (!platform::path_exists(file)) return {};
    StoreFile unreadable{StoreFile::State::unreadable};
    auto sealed = platform::read_regular_file(file, MAX_STORE_FILE_SIZE);
    if (!sealed) return unreadable;
    auto plain = unseal(key, *sealed);
    if (!plain) return unreadable;
    nlohmann::json value = nlohmann::json::parse(*plain, nullptr, /*allow_exceptions=*/false);
    wipe(*plain);
    if (!value.is_object()) return unreadable;
    return {StoreFile::State::object, std::move(value)};
}

// "20261214T154502Z": sorts by time and is valid in every file system.
std::string utc_stamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Renames `file` to "<name>.<tag>-<stamp>" (with a counter when taken) so
// that replacing it never destroys what it held.
Result<fs::path> keep_aside(const fs::path& file, std::string_view tag) {
    const std::string base = file.filename().string() + "." + std::string(tag) + "-" + utc_stamp();
    fs::path aside = file.parent_path() / base;
    for (int n = 2; platform::path_exists(aside); ++n) aside = file.parent_path() / (base + "-" + std::to_string(n));
    QIRV_TRY_VOID(platform::rename_file(file, aside));
    return aside;
}

// Makes a folder or key file of this user private when others may read it.
void tighten(const fs::path& path) {
    auto changed = platform::tighten_to_owner(path);
    if (changed && *changed) log.warn("{} was open to other users; made it private to its owner", path.string());
}

// Creates the folder when missing and takes the lock that orders the writes
// of every process.
Result<platform::FileLock> lock_folder(const fs::path& dir) {
    QIRV_TRY_VOID(platform::create_directories(dir));
    tighten(dir);
    QIRV_TRY(platform::FileLock lock, platform::lock_file(dir / LOCK_FILE_NAME));
    return lock;
}

// The caller holds update_mutex, so no write of this process is under way.
void remove_stale_temp_files(const fs::path& dir) {
    for (std::string_view name : {STORE_FILE_NAME, KEY_FILE_NAME}) {
        if (std::size_t n = platform::remove_stale_temp_files(dir / name))
            log.debug("removed {} temporary file(s) of interrupted writes of {}", n, name);
    }
}

Result<void> write_store_locked(const fs::path& dir, const MasterKey& key, const nlohmann::json& object,
                                StoreFile::State existing) {
    if (!object.is_object()) return err("the store value must be a JSON object");

    std::string text;
    try {
        // std::map keeps the keys in ascending byte order; dump() is compact.
        text = object.dump();
    } catch (const nlohmann::json::exception& e) {
        return err(e.what());
    }
    auto sealed = seal(key, text);
    wipe(text);
    if (!sealed) return std::move(sealed).error();
    // It could never be read back.
    if (sealed->size() > MAX_STORE_FILE_SIZE)
        return err("store too large: " + std::to_string(sealed->size()) + " bytes (at most " +
                   std::to_string(MAX_STORE_FILE_SIZE) + ")");

    const fs::path file = dir / STORE_FILE_NAME;
    if (existing == StoreFile::State::unreadable) {
        // A file the installed key cannot read may still hold the user's data
        // under another key (the credential was lost, the key source changed).
        QIRV_TRY(fs::path aside, keep_aside(file, "unreadable"));
        log.warn("kept an unreadable store file aside as {}", aside.filename().string());
    }
    return platform::write_file_atomic(file, *sealed, {before_replace_hook});
}

// Deletes the leftovers of interrupted writes and the files kept aside next
// to `name`.
void remove_companions(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    // Compared in the native encoding: other files in the folder may have
    // names that do not convert to narrow text on Windows.
    const fs::path::string_type prefix = fs::path(std::string(name) + ".").native();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().native().starts_with(prefix)) (void)platform::remove_file(it->path());
    }
}

// At start: what a crash left behind, and permissions others changed. Creates nothing.
void tidy_folder(const fs::path& dir) {
    if (!platform::path_exists(dir)) return;
    tighten(dir);
    std::unique_lock update(update_mutex);
    remove_stale_temp_files(dir);
}

}  // namespace

StoreHandle StoreHandle::system() { return {platform::system_app_paths(), system_credential_store()}; }

std::string_view to_string(SecureStoreStatus status) {
    return status == SecureStoreStatus::ok ? "ok" : "needs_decision";
}

Result<fs::path> store_dir(const StoreHandle& app) { return app.paths->app_data_dir(); }

Result<MasterKey> current_master_key() {
    std::shared_lock lock(key_mutex);
    if (!key_slot) return err("secure store not initialized");
    return *key_slot;
}

Result<SecureStoreStatus> init_secure_store(const StoreHandle& app) {
    // Not update_mutex while the credential store is asked: it may wait for
    // the user to unlock the keyring, and loads and saves must go on.
    std::lock_guard source(key_source_mutex);
    if (auto dir = store_dir(app)) tidy_folder(*dir);
    CredentialRead credential = app.credentials->read(SERVICE, MASTER_KEY_ACCOUNT);
    switch (credential.outcome) {
        case CredentialRead::Outcome::found: {
            auto decoded = text::base64_decode(credential.secret);
            wipe(credential.secret);
            if (!decoded) return std::move(decoded).error().prefixed("master key decode: ");
            std::vector<std::uint8_t> bytes = std::move(decoded).value();
            if (bytes.size() != MASTER_KEY_SIZE) {
                wipe(bytes.data(), bytes.size());
                return err("master key has invalid length");
            }
            std::array<std::uint8_t, MASTER_KEY_SIZE> raw;
            std::copy(bytes.begin(), bytes.end(), raw.begin());
            wipe(bytes.data(), bytes.size());
            install_key(MasterKey(raw));
            wipe(raw.data(), raw.size());
            log.debug("master key loaded from the credential store");
            remove_legacy_store(app);
            return SecureStoreStatus::ok;
        }
        case CredentialRead::Outcome::not_found: {
            MasterKey key = new_master_key();
            std::string encoded = text::base64_encode(std::span<const std::uint8_t>(key.bytes()));
            auto written = app.credentials->write(SERVICE, MASTER_KEY_ACCOUNT, encoded);
            wipe(encoded);
            if (written) {
                install_key(key);
                log.debug("new master key kept in the credential store");
                remove_legacy_store(app);
                return SecureStoreStatus::ok;
            }
            log.debug("credential store refused the new master key: {}", written.error().message);
            break;
        }
        case CredentialRead::Outcome::unavailable:
            log.debug("credential store unavailable: {}", credential.detail);
            break;
    }

    // The key file, if the user agreed to one earlier.
    QIRV_TRY(fs::path dir, store_dir(app));
    const fs::path key_file = dir / KEY_FILE_NAME;
    if (!platform::path_exists(key_file)) return SecureStoreStatus::needs_decision;
    tighten(key_file);
    QIRV_TRY(std::string bytes, platform::read_regular_file(key_file, MAX_KEY_FILE_SIZE));
    if (bytes.size() != MASTER_KEY_SIZE) {
        wipe(bytes);
        return err("fallback key file has invalid length");
    }
    std::array<std::uint8_t, MASTER_KEY_SIZE> raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    wipe(bytes);
    install_key(MasterKey(raw));
    wipe(raw.data(), raw.size());
    log.debug("master key loaded from the key file");
    remove_legacy_store(app);
    return SecureStoreStatus::ok;
}

Result<void> accept_key_file_fallback(const StoreHandle& app) {
    std::lock_guard source(key_source_mutex);
    std::unique_lock update(update_mutex);

    QIRV_TRY(fs::path dir, store_dir(app));
    QIRV_TRY_VOID(platform::create_directories(dir));
    QIRV_TRY_VOID(platform::restrict_to_owner(dir));
    QIRV_TRY(platform::FileLock folder_lock, lock_folder(dir));
    remove_stale_temp_files(dir);

    const fs::path key_file = dir / KEY_FILE_NAME;
    if (platform::path_exists(key_file)) {
        // The old key may be the only one that opens an existing store file.
        QIRV_TRY(fs::path aside, keep_aside(key_file, "replaced"));
        log.warn("kept the previous key file aside as {}", aside.filename().string());
    }
    MasterKey key = new_master_key();
    std::string_view bytes(reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size());
    QIRV_TRY_VOID(platform::write_file_atomic(key_file, bytes));

    install_key_locked(key);
    log.debug("new master key kept in the key file");
    remove_legacy_store(app);
    return ok();
}

void reset_secure_store(const StoreHandle& app) {
    // A start-up check still running must not install its key after the
    // slot is emptied and the credential removed.
    std::lock_guard source(key_source_mutex);
    {
        // Once the slot is empty under the update lock, no save is running
        // and none can start, so nothing rewrites the files deleted below.
        std::unique_lock update(update_mutex);
        std::unique_lock lock(key_mutex);
        key_slot.reset();
    }
    // Not under update_mutex: the keyring may take its time to answer.
    (void)app.credentials->remove(SERVICE, MASTER_KEY_ACCOUNT);
    auto dir = store_dir(app);
    if (!dir) return;
    std::unique_lock update(update_mutex);
    // Ordered with the writes of other processes; a folder that is not there is not made for it.
    platform::FileLock folder_lock;
    if (platform::path_exists(*dir)) {
        if (auto lock = platform::lock_file(*dir / LOCK_FILE_NAME)) folder_lock = std::move(*lock);
    }
    (void)platform::remove_file(*dir / KEY_FILE_NAME);
    (void)platform::remove_file(*dir / STORE_FILE_NAME);
    // Sign-out removes everything the store kept, also copies kept aside.
    remove_companions(*dir, KEY_FILE_NAME);
    remove_companions(*dir, STORE_FILE_NAME);
}

bool store_exists(const StoreHandle& app) {
    auto dir = store_dir(app);
    return dir && platform::path_exists(*dir / STORE_FILE_NAME);
}

void remove_legacy_store(const StoreHandle& app) {
    if (auto dir = store_dir(app)) (void)platform::remove_file(*dir / LEGACY_STORE_FILE_NAME);
}

nlohmann::json load_store(const StoreHandle& app) {
    auto key = current_master_key();
    if (!key) return nlohmann::json::object();
    auto dir = store_dir(app);
    if (!dir) return nlohmann::json::object();
    std::shared_lock reading(update_mutex);
    return read_store_file(*dir / STORE_FILE_NAME, *key).object;
}

Result<void> save_store(const StoreHandle& app, const nlohmann::json& object) {
    std::unique_lock update(update_mutex);
    QIRV_TRY(MasterKey key, current_master_key());
    QIRV_TRY(fs::path dir, store_dir(app));
    QIRV_TRY(platform::FileLock folder_lock, lock_folder(dir));
    remove_stale_temp_files(dir);
    const auto existing = read_store_file(dir / STORE_FILE_NAME, key).state;
    return write_store_locked(dir, key, object, existing);
}

Result<void> update_store(const StoreHandle& app, const std::function<void(nlohmann::json&)>& change) {
    std::unique_lock update(update_mutex);
    QIRV_TRY(MasterKey key, current_master_key());
    QIRV_TRY(fs::path dir, store_dir(app));
    QIRV_TRY(platform::FileLock folder_lock, lock_folder(dir));
    remove_stale_temp_files(dir);
    StoreFile current = read_store_file(dir / STORE_FILE_NAME, key);
    change(current.object);
    return write_store_locked(dir, key, current.object, current.state);
}

std::optional<std::string> store_get_string(const StoreHandle& app, std::string_view key) {
    nlohmann::json object = load_store(app);
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace testing {

void set_before_replace_hook(std::function<Result<void>(const fs::path& temp)> hook) {
    std::unique_lock update(update_mutex);
    before_replace_hook = std::move(hook);
}

void close_store() {
    std::unique_lock lock(key_mutex);
    key_slot.reset();
}

}  // namespace testing

}  // namespace qirv::store
