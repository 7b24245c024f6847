#include "store/credentials.h"
#include "store/secret_service.h"
#include "store/store_crypto.h"
#include "text/utf8.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace qirv::store {
namespace {

// Matches entries by these two attributes only, whatever schema name another
// tool stored them under.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.qirv.app.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

// Without a session bus address GDBus falls back to autolaunching a bus
// (dbus-launch), which can block or spawn a stray daemon on a headless
// machine. A session without a bus has no keyring to offer either, so we
// answer "unavailable" at once, as Windows does without a logon session.
bool session_bus_present() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    // systemd's user bus, which GDBus finds without the variable.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat st;
        std::string socket = std::string(runtime) + "/bus";
        return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    return false;
}

// Cancels the libsecret call in progress when it outlives the timeout: an
// unlock prompt nobody answers or a service that never replies.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown Secret Service error";
    if (error) g_error_free(error);
    return text;
}

// Owns a GObject reference.
template <class T>
struct GObjectRef {
    T* p = nullptr;
    GObjectRef() = default;
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
};

class Attributes {
public:
    Attributes(const std::string& service, const std::string& account)
        : table_(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)) {}
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table_); }
    GHashTable* get() const { return table_; }

private:
    GHashTable* table_;
};

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    CredentialRead read(std::string_view service, std::string_view account) override {
        if (!session_bus_present()) return {CredentialRead::Outcome::unavailable, {}, "no session bus"};
        Deadline deadline(timeout_);
        GObjectRef<SecretService> secrets;
        GError* error = nullptr;
        if (!open(secrets, deadline, &error)) return {CredentialRead::Outcome::unavailable, {}, take_message(error)};
        Attributes attributes{std::string(service), std::string(account)};
        SecretValue* value =
            secret_service_lookup_sync(secrets.p, schema(), attributes.get(), deadline.get(), &error);
        if (error) return {CredentialRead::Outcome::unavailable, {}, take_message(error)};
        if (!value) return {CredentialRead::Outcome::not_found, {}, {}};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        CredentialRead found{CredentialRead::Outcome::found, std::string(bytes, length), {}};
        secret_value_unref(value);  // wipes the library's copy
        // Our secrets are text; bytes that are not are an unreadable entry,
        // as a secret that is not UTF-16 is on Windows.
        if (!text::is_valid_utf8(found.secret)) {
            wipe(found.secret);
            return {CredentialRead::Outcome::unavailable, {}, "secret is not valid UTF-8"};
        }
        return found;
    }

    Result<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
        if (!session_bus_present()) return err("no session bus");
        Deadline deadline(timeout_);
        GObjectRef<SecretService> secrets;
        GError* error = nullptr;
        if (!open(secrets, deadline, &error)) return err(take_message(error));
        Attributes attributes{std::string(service), std::string(account)};
        const std::string label = std::string(account) + "." + std::string(service);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        const gboolean stored = secret_service_store_sync(secrets.p, schema(), attributes.get(),
                                                          SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                          deadline.get(), &error);
        secret_value_unref(value);
        if (!stored) return err(take_message(error));
        return ok();
    }

    Result<void> remove(std::string_view service, std::string_view account) override {
        if (!session_bus_present()) return err("no session bus");
        Deadline deadline(timeout_);
        GObjectRef<SecretService> secrets;
        GError* error = nullptr;
        if (!open(secrets, deadline, &error)) return err(take_message(error));
        Attributes attributes{std::string(service), std::string(account)};
        const gboolean removed =
            secret_service_clear_sync(secrets.p, schema(), attributes.get(), deadline.get(), &error);
        if (error) return err(take_message(error));
        if (!removed) return err("no matching entry");
        return ok();
    }

private:
    // A connection of its own for every call, rather than libsecret's shared
    // one: the shared proxy stays bound to a bus that has gone away (a
    // restarted session bus or keyring) for the rest of the process.
    static bool open(GObjectRef<SecretService>& out, const Deadline& deadline, GError** error) {
        out.p = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.get(),
                                         error);
        return out.p != nullptr;
    }

    std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
    return std::make_shared<SecretServiceStore>(timeout);
}

std::shared_ptr<CredentialStore> system_credential_store() {
    // Long enough for a user to answer the keyring's unlock prompt.
    return make_secret_service_store(std::chrono::seconds(60));
}

}  // namespace qirv::store
