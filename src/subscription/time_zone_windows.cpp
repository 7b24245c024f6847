/*
 * Works out the local zone's offset from UTC through the Win32 time conversions. An instant or a
 * civil time becomes a SYSTEMTIME, is converted under the zone rules of its own year and comes
 * back as seconds since 1970. Nothing is kept between calls, so the zone is asked for anew each
 * time, and a failure at any step gives none.
 */
#include "subscription/expiry.h"

#include <windows.h>

namespace qirv::subscription {
namespace {

std::optional<SYSTEMTIME> to_systemtime(const CivilDateTime& t) {
    // SYSTEMTIME holds the years 1601 to 30827. The test has to come before the cast to WORD,
    // which would wrap the year 67562 to 2026.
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

// The computer's zone with the rules of the year in question, which the
// dynamic time-zone information keeps year by year. (The *Ex conversions take
// the dynamic information directly, but wine, where the tests run, lacks them.)
std::optional<TIME_ZONE_INFORMATION> rules_for_year(WORD year) {
    DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
    if (GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID) return std::nullopt;
    TIME_ZONE_INFORMATION rules{};
    if (!GetTimeZoneInformationForYear(year, &dynamic, &rules)) return std::nullopt;
    return rules;
}

class SystemZone final : public TimeZone {
public:
    std::optional<std::int64_t> offset_at(std::int64_t utc_seconds) const override {
        auto utc = to_systemtime(civil_from_utc_seconds(utc_seconds));
        if (!utc) return std::nullopt;
        auto rules = rules_for_year(utc->wYear);
        if (!rules) return std::nullopt;
        SYSTEMTIME local{};
        if (!SystemTimeToTzSpecificLocalTime(&*rules, &*utc, &local)) return std::nullopt;
        // Both civil times are counted as if they were UTC, so their difference is the offset:
        // 14:00 local at 12:00 UTC gives 7200.
        return civil_as_utc_seconds(from_systemtime(local)) - utc_seconds;
    }

    std::optional<std::int64_t> system_hint(const CivilDateTime& local) const override {
        auto st = to_systemtime(local);
        if (!st) return std::nullopt;
        auto rules = rules_for_year(st->wYear);
        if (!rules) return std::nullopt;
        SYSTEMTIME utc{};
        if (!TzSpecificLocalTimeToSystemTime(&*rules, &*st, &utc)) return std::nullopt;
        // This is an instant, not an offset: 14:00 local in a zone two hours ahead gives the
        // seconds of 12:00 UTC.
        return civil_as_utc_seconds(from_systemtime(utc));
    }
};

}  // namespace

std::shared_ptr<const TimeZone> system_time_zone() {
    return std::make_shared<SystemZone>();
}

}  // namespace qirv::subscription
