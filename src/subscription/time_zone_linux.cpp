#include "subscription/expiry.h"

#include <ctime>
#include <limits>

namespace qirv::subscription {
namespace {

// The tz database through the C library: TZ, else /etc/localtime.
class SystemZone final : public TimeZone {
public:
    std::optional<std::int64_t> offset_at(std::int64_t utc_seconds) const override {
        if (utc_seconds < std::numeric_limits<time_t>::min() || utc_seconds > std::numeric_limits<time_t>::max())
            return std::nullopt;
        tzset();  // follows a changed TZ
        time_t t = static_cast<time_t>(utc_seconds);
        std::tm local{};
        if (!localtime_r(&t, &local)) return std::nullopt;
        return local.tm_gmtoff;
    }
};

}  // namespace

std::shared_ptr<const TimeZone> system_time_zone() { return std::make_shared<SystemZone>(); }

}  // namespace qirv::subscription
