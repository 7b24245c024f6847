/*
 * Gives API operations their clock reading and their base address: a base saved in the
 * application's store wins over the default from the settings.
 */
#include "api/context.h"

namespace qirv::api {

std::int64_t ApiContext::now_millis() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    // A clock set before 1970 yields a negative count, for example -5, which becomes 0.
    return ms < 0 ? 0 : ms;
}

namespace {

class LocalBaseUrlStore final : public BaseUrlStore {
public:
    explicit LocalBaseUrlStore(store::StoreHandle app) : app_(std::move(app)) {}

    std::optional<std::string> stored_base_url() override { return store::store_get_string(app_, TEMP_BASE_URL_KEY); }

    Result<void> store_base_url(const std::string& base) override {
        // Only this one key is assigned, so the store's other entries stay as loaded.
        return store::update_store(app_, [&](nlohmann::json& object) { object[std::string(TEMP_BASE_URL_KEY)] = base; });
    }

private:
    store::StoreHandle app_;
};

}  // namespace

std::shared_ptr<BaseUrlStore> local_base_url_store(store::StoreHandle app) {
    return std::make_shared<LocalBaseUrlStore>(std::move(app));
}

std::string read_temp_base_url(const ApiContext& context, BaseUrlStore& store) {
    if (auto stored = store.stored_base_url()) return *stored;
    return context.settings.default_base_url;
}

}  // namespace qirv::api
