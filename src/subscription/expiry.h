#pragma once
// Module subscription: the service's subscription end dates read in the
// computer's local zone. Only core, text and api's records; no I/O but the
// clock and the OS's time zone.
//
// Subscription end dates. The service writes the end of a subscription as free
// text without a time zone; it is read in the computer's local zone, and a
// date without a time means the whole of that day.

#include "api/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::subscription {

// A calendar date and time of day without a zone.
struct CivilDateTime {
    std::int64_t year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// `start` = `end` for a date-time; a date alone runs from its midnight to the
// next day's.
struct ExpiryPeriod {
    CivilDateTime start;
    CivilDateTime end;
    friend bool operator==(const ExpiryPeriod&, const ExpiryPeriod&) = default;
};

// Seconds since 1970 (UTC) of the civil time read as UTC.
std::int64_t civil_as_utc_seconds(const CivilDateTime& t);
CivilDateTime civil_from_utc_seconds(std::int64_t seconds);

// The local time zone: the offset from UTC (local minus UTC, in seconds) that
// holds at an instant.
class TimeZone {
public:
    virtual ~TimeZone() = default;
    virtual std::optional<std::int64_t> offset_at(std::int64_t utc_seconds) const = 0;
    // A candidate instant for a local time from the system's own conversion,
    // checked by local_to_instant like every other candidate; none by default.
    virtual std::optional<std::int64_t> system_hint(const CivilDateTime&) const { return std::nullopt; }
};

// The zone of this computer (Linux: the tz database through TZ and
// /etc/localtime; Windows: the dynamic time-zone information).
std::shared_ptr<const TimeZone> system_time_zone();

// A fixed offset, for tests and for callers that know it.
class FixedOffsetZone final : public TimeZone {
public:
    explicit FixedOffsetZone(std::int64_t offset_seconds) : offset_(offset_seconds) {}
    std::optional<std::int64_t> offset_at(std::int64_t) const override { return offset_; }

private:
    std::int64_t offset_;
};

// The instant at which the zone's clocks show `local`: the earlier one when
// they show it twice, none when they skip it.
std::optional<std::int64_t> local_to_instant(const CivilDateTime& local, const TimeZone& zone);

using Now = std::function<std::chrono::system_clock::time_point()>;

// The trimmed validity_date, else the trimmed expired_at; none when both are
// absent or blank.
std::optional<std::string> expiry_text(const api::UserData& user);

// The layouts "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%d-%b-%Y %H:%M:%S",
// then the dates "%Y-%m-%d", "%d-%b-%Y", "%d-%m-%Y", "%d/%m/%Y"; the whole
// trimmed text must match.
std::optional<ExpiryPeriod> parse_expiry_date(std::string_view text);

bool is_subscription_expired(const api::UserData& user, const Now& now, const TimeZone& zone);
std::optional<std::int64_t> days_remaining(const api::UserData& user, const Now& now, const TimeZone& zone);
// "5 Mar 2026" from the date as written; the text itself when it does not parse.
std::optional<std::string> expiry_date_text(const api::UserData& user);

}  // namespace qirv::subscription
