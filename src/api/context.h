#pragma once
// What every API operation is given: the build settings, the maker of HTTP
// clients and the wall clock, so tests can put loopback servers, fakes and a
// fixed time in their place.

#include "api/settings.h"
#include "core/result.h"
#include "http/client.h"
#include "store/device_id.h"
#include "store/store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qirv::api {

struct ApiContext {
    ApiSettings settings = ApiSettings::built_in();
    // A fresh client: one per request, one per base URL selection.
    std::function<std::shared_ptr<http::Client>()> make_client = [] { return http::make_client(); };
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // A random UUID (version 4), lower-case: the nonce of one base URL selection.
    std::function<std::string()> make_nonce = [] { return store::random_uuid_v4(); };

    // Whole milliseconds since 1970 for the "nocache" queries; 0 before 1970.
    std::int64_t now_millis() const;
};

// The store key of the API base in use.
inline constexpr std::string_view TEMP_BASE_URL_KEY = "temp-base-url";

// What the API needs of the local store: the base in use, and keeping a new one.
class BaseUrlStore {
public:
    virtual ~BaseUrlStore() = default;
    // The text under `temp-base-url`; none when absent, not a text or unreadable.
    virtual std::optional<std::string> stored_base_url() = 0;
    // Sets `temp-base-url` in one load, change and save of the store.
    virtual Result<void> store_base_url(const std::string& base) = 0;
};

// The encrypted local store of the application.
std::shared_ptr<BaseUrlStore> local_base_url_store(store::StoreHandle app);

// The base of the next request: the stored one, else the default. Read afresh
// before each request; never fails.
std::string read_temp_base_url(const ApiContext& context, BaseUrlStore& store);

}  // namespace qirv::api
