/*
 * Works out when a subscription ends and reports it as an expired flag, whole days left or a short
 * date. The text is taken from one of two user fields and matched against a fixed list of layouts,
 * which gives a local start and end. The end becomes UTC seconds through the caller's TimeZone and
 * is compared with the caller's clock. Text that fits no layout gives no instant, so only the
 * user's own flag can then mark the subscription expired.
 */
#include "subscription/expiry.h"

#include "text/utf8.h"

#include <array>
#include <cctype>
#include <set>

namespace qirv::subscription {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// The latest year whose dates can be represented.
constexpr std::int64_t MAX_YEAR = 262143;

constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, so yoe stays within
    // 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, y is 1969, era 4, yoe
    // 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// One layout matched against the whole text, field by field.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // 1..max_digits decimal digits.
    bool number(std::int64_t& out, std::size_t max_digits) {
        std::size_t n = 0;
        std::int64_t v = 0;
        while (pos_ < text_.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            // Cannot overflow, since match asks for at most six digits.
            v = v * 10 + (text_[pos_] - '0');
            ++pos_;
            ++n;
        }
        // More digits than the field takes make the text match no layout.
        if (n == 0 || (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))) return false;
        out = v;
        return true;
    }
    bool literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // Three letters naming a month, in any letter case.
    bool month_name(int& month) {
        // pos_ never passes the end of the text, so this subtraction cannot wrap.
        if (text_.size() - pos_ < 3) return false;
        for (std::size_t i = 0; i < MONTHS.size(); ++i) {
            bool same = true;
            for (std::size_t k = 0; k < 3; ++k)
                if (std::tolower(static_cast<unsigned char>(text_[pos_ + k])) !=
                    std::tolower(static_cast<unsigned char>(MONTHS[i][k])))
                    same = false;
            if (same) {
                pos_ += 3;
                month = static_cast<int>(i) + 1;
                return true;
            }
        }
        return false;
    }
    bool at_end() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

enum class Field { Y, m, d, b, H, M, S };

struct Layout {
    std::string_view pattern;  // fields as %X, anything else literal
    bool has_time;
};

// Tried from the top, and the first full match wins. "05-04-2026" fails "%Y-%m-%d" because the day
// takes only two digits, and ends at "%d-%m-%Y" as 5 April.
constexpr std::array<Layout, 7> LAYOUTS = {{
    {"%Y-%m-%dT%H:%M:%S", true},
    {"%Y-%m-%d %H:%M:%S", true},
    {"%d-%b-%Y %H:%M:%S", true},
    {"%Y-%m-%d", false},
    {"%d-%b-%Y", false},
    {"%d-%m-%Y", false},
    {"%d/%m/%Y", false},
}};

std::optional<CivilDateTime> match(std::string_view text, std::string_view pattern) {
    Scanner s(text);
    // Layouts without time fields leave the last three at 0, so a bare date means midnight.
    std::int64_t year = -1, month = -1, day = -1, hour = 0, minute = 0, second = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            if (!s.literal(pattern[i])) return std::nullopt;
            continue;
        }
        char f = pattern[++i];
        bool ok = true;
        switch (f) {
            case 'Y': ok = s.number(year, 6); break;
            case 'm': ok = s.number(month, 2); break;
            case 'd': ok = s.number(day, 2); break;
            case 'H': ok = s.number(hour, 2); break;
            case 'M': ok = s.number(minute, 2); break;
            case 'S': ok = s.number(second, 2); break;
            case 'b': {
                int mo = 0;
                ok = s.month_name(mo);
                month = mo;
                break;
            }
            default: ok = false;
        }
        if (!ok) return std::nullopt;
    }
    // Stops a bare-date layout from accepting "2026-04-05 10:00:00" and dropping its time.
    if (!s.at_end()) return std::nullopt;
    // The month range is tested before days_in_month, which uses the month as a table index.
    if (year > MAX_YEAR || month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<int>(month)))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return CivilDateTime{year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                         static_cast<int>(minute), static_cast<int>(second)};
}

std::optional<std::int64_t> expiry_instant(const api::UserData& user, const TimeZone& zone) {
    auto text = expiry_text(user);
    if (!text) return std::nullopt;
    auto period = parse_expiry_date(*text);
    if (!period) return std::nullopt;
    return local_to_instant(period->end, zone);
}

// A field of nothing but white space counts as absent.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& field) {
    if (!field) return std::nullopt;
    auto t = qirv::text::trim_white_space(*field);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::int64_t civil_as_utc_seconds(const CivilDateTime& t) {
    return days_from_civil(t.year, t.month, t.day) * SECONDS_PER_DAY + t.hour * 3600 + t.minute * 60 + t.second;
}

CivilDateTime civil_from_utc_seconds(std::int64_t seconds) {
    // Rounds down before 1970 as well: -1 gives day -1 and a rest of 86399, that is 23:59:59 of
    // the day before.
    std::int64_t days = seconds >= 0 ? seconds / SECONDS_PER_DAY : -((-seconds + SECONDS_PER_DAY - 1) / SECONDS_PER_DAY);
    std::int64_t rest = seconds - days * SECONDS_PER_DAY;
    CivilDateTime t;
    civil_from_days(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

std::optional<std::int64_t> local_to_instant(const CivilDateTime& local, const TimeZone& zone) {
    const std::int64_t as_utc = civil_as_utc_seconds(local);
    // Every zone's offset lies within a day of UTC, so the offsets in force
    // around that time are the only ones the answer can have.
    std::set<std::int64_t> offsets;
    // Probing on both sides finds the old and the new offset when the clocks change near this
    // time.
    for (std::int64_t probe : {-SECONDS_PER_DAY, -SECONDS_PER_DAY / 2, std::int64_t{0}, SECONDS_PER_DAY / 2,
                               SECONDS_PER_DAY})
        if (auto o = zone.offset_at(as_utc + probe)) offsets.insert(*o);
    if (auto hint = zone.system_hint(local))
        if (auto o = zone.offset_at(*hint)) offsets.insert(*o);
    std::optional<std::int64_t> best;
    for (std::int64_t o : offsets) {
        std::int64_t candidate = as_utc - o;
        // An offset counts only if it is in force at the instant it leads to. When clocks go back
        // from +2 h to +1 h at 01:00 UTC, local 02:30 fits both 00:30 and 01:30 UTC, and the
        // earlier is kept. A local time skipped when clocks go forward fits neither, so the result
        // is none.
        if (zone.offset_at(candidate) != o) continue;
        if (!best || candidate < *best) best = candidate;
    }
    return best;
}

std::optional<std::string> expiry_text(const api::UserData& user) {
    // A nonblank validity_date wins even if it cannot be parsed later; expired_at is not tried
    // then.
    if (auto v = trimmed_nonblank(user.validity_date)) return v;
    return trimmed_nonblank(user.expired_at);
}

std::optional<ExpiryPeriod> parse_expiry_date(std::string_view text) {
    text = qirv::text::trim_white_space(text);
    if (text.empty()) return std::nullopt;
    for (const Layout& layout : LAYOUTS) {
        auto t = match(text, layout.pattern);
        if (!t) continue;
        if (layout.has_time) return ExpiryPeriod{*t, *t};
        // A bare date lasts through its whole day, so "2026-12-31" ends at 2027-01-01 00:00 local
        // time.
        auto next_day = civil_from_utc_seconds(civil_as_utc_seconds(*t) + SECONDS_PER_DAY);
        if (next_day.year > MAX_YEAR) return std::nullopt;
        return ExpiryPeriod{*t, next_day};
    }
    return std::nullopt;
}

bool is_subscription_expired(const api::UserData& user, const Now& now, const TimeZone& zone) {
    // Only a true flag settles the matter; false or absent leaves it to the date.
    if (user.is_user_expired.value_or(false)) return true;
    auto instant = expiry_instant(user, zone);
    if (!instant) return false;
    auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*instant));
    // At the exact instant of expiry the subscription still counts as running.
    return expiry < now();
}

std::optional<std::int64_t> days_remaining(const api::UserData& user, const Now& now, const TimeZone& zone) {
    auto instant = expiry_instant(user, zone);
    if (!instant) return std::nullopt;
    auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*instant));
    auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry - now()).count();
    // Part days are dropped: 90000 seconds left give 1, and 86399 give 0. So 0 can mean the last
    // day as well as an expired subscription.
    auto days = left / SECONDS_PER_DAY;
    return days > 0 ? days : 0;
}

std::optional<std::string> expiry_date_text(const api::UserData& user) {
    auto text = expiry_text(user);
    if (!text) return std::nullopt;
    auto period = parse_expiry_date(*text);
    // Text in an unknown layout is shown as received, only trimmed.
    if (!period) return text;
    std::string year = std::to_string(period->start.year);
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    // Uses the start of the period, because the end of a bare date is already the next day:
    // "2026-04-05" shows as "5 Apr 2026".
    return std::to_string(period->start.day) + " " + std::string(MONTHS[period->start.month - 1]) + " " + year;
}

}  // namespace qirv::subscription
