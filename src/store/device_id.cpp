#include "store/device_id.h"

#include "store/store_crypto.h"

#include <array>
#include <cstdio>

namespace qirv::store {

inline constexpr std::string_view DEVICE_ID_KEY = "device_id";

std::string random_uuid_v4() {
    std::array<std::uint8_t, 16> b;
    secure_random(b, RandomStrength::nonce);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string get_or_create_device_id(const StoreHandle& app) {
    if (auto id = store_get_string(app, DEVICE_ID_KEY)) return *id;
    std::string id = random_uuid_v4();
    // Looked up again inside the update: a concurrent first call may have
    // stored its identifier meanwhile, and every caller must agree on one.
    (void)update_store(app, [&](nlohmann::json& object) {
        auto it = object.find(DEVICE_ID_KEY);
        if (it != object.end() && it->is_string())
            id = it->get<std::string>();
        else
            object[std::string(DEVICE_ID_KEY)] = id;
    });
    return id;
}

}  // namespace qirv::store
