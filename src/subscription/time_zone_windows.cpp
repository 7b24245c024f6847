#include "subscription/expiry.h"

#include <windows.h>

namespace qirv::subscription {
namespace {

std::optional<SYSTEMTIME> to_systemtime(const CivilDateTime& t) {
    if (t.year < 1601 || t.year > 30827) return std::nullopt;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.year);
    st.wMonth = static_cast<WORD>(t.month);
    st.wDay = static_cast<WORD>(t.day);
    st.wHour = static_cast<WORD>(t.hour);
    st.wMinute = static_cast<WORD>(t.minute);
    st.wSecond = static_cast<WORD>(t.second);
    return st;
}

CivilDateTime from_systemtime(const SYSTEMTIME& st) {
    return CivilDateTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// The dynamic time-zone information of the computer, which carries the
// year-by-year rules.
class SystemZone final : public TimeZone {
public:
    std::optional<std::int64_t> offset_at(std::int64_t utc_seconds) const override {
        auto utc = to_systemtime(civil_from_utc_seconds(utc_seconds));
        if (!utc) return std::nullopt;
        DYNAMIC_TIME_ZONE_INFORMATION zone{};
        if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
        SYSTEMTIME local{};
        if (!SystemTimeToTzSpecificLocalTimeEx(&zone, &*utc, &local)) return std::nullopt;
        return civil_as_utc_seconds(from_systemtime(local)) - utc_seconds;
    }

    std::optional<std::int64_t> system_hint(const CivilDateTime& local) const override {
        auto st = to_systemtime(local);
        if (!st) return std::nullopt;
        DYNAMIC_TIME_ZONE_INFORMATION zone{};
        if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
        SYSTEMTIME utc{};
        if (!TzSpecificLocalTimeToSystemTimeEx(&zone, &*st, &utc)) return std::nullopt;
        return civil_as_utc_seconds(from_systemtime(utc));
    }
};

}  // namespace

std::shared_ptr<const TimeZone> system_time_zone() {
    return std::make_shared<SystemZone>();
}

}  // namespace qirv::subscription
