// Subscription dates: the layouts, the choice of the expiry text and the
// three values, with a fixed clock and fixed or scripted zones.

#include "subscription/expiry.h"
#include "case_names.h"

#include <gtest/gtest.h>

#include <ostream>

#include <map>

namespace qirv::subscription {
namespace {

using std::chrono::system_clock;

// The time defaults to midnight, so at(2026, 3, 5) is the first second of that day.
CivilDateTime at(std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return {y, mo, d, h, mi, s}; }

struct ParseCase {
    const char* name;
    const char* text;
    // nullopt means that the text must be refused.
    std::optional<ExpiryPeriod> expected;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseExpiry : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseExpiry, Layouts) { EXPECT_EQ(parse_expiry_date(GetParam().text), GetParam().expected); }

// A date without a time runs from its own midnight to the midnight of the next day. A text with a
// time gives a period whose two ends are equal.
const ExpiryPeriod MARCH_5{at(2026, 3, 5), at(2026, 3, 6)};

// Numeric dates that don't start with the year are read day first, so 5/3/2026 is 5 March. The end
// of a whole day must carry into the next month or year: 31/12/2025 ends at 1 January 2026, and 29
// February 2028 at 1 March. The refused rows hold the parser to whole matches, as a trailing "Z",
// a fraction or a third day digit spoils an otherwise good text.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseExpiry,
    ::testing::Values(
        ParseCase{"IsoDateTime", "2026-03-05T10:00:00", ExpiryPeriod{at(2026, 3, 5, 10), at(2026, 3, 5, 10)}},
        ParseCase{"BlankDateTime", " 2026-03-05 23:30:59\n", ExpiryPeriod{at(2026, 3, 5, 23, 30, 59), at(2026, 3, 5, 23, 30, 59)}},
        ParseCase{"MonthNameDateTime", "05-MAR-2026 08:00:00", ExpiryPeriod{at(2026, 3, 5, 8), at(2026, 3, 5, 8)}},
        ParseCase{"IsoDate", "2026-03-05", MARCH_5},
        ParseCase{"NoLeadingZeros", "2026-3-5", MARCH_5},
        ParseCase{"MonthNameLower", "05-mar-2026", MARCH_5},
        ParseCase{"DayFirst", "05-03-2026", MARCH_5},
        ParseCase{"SlashDayFirst", "5/3/2026", MARCH_5},
        ParseCase{"YearEnd", "31/12/2025", ExpiryPeriod{at(2025, 12, 31), at(2026, 1, 1)}},
        ParseCase{"LeapDay", "2028-02-29", ExpiryPeriod{at(2028, 2, 29), at(2028, 3, 1)}},
        ParseCase{"NoLeapDay", "2026-02-29", std::nullopt},
        ParseCase{"FullMonthName", "05-March-2026", std::nullopt},
        ParseCase{"ZoneDesignator", "2026-03-05T10:00:00Z", std::nullopt},
        ParseCase{"Fraction", "2026-03-05T10:00:00.000", std::nullopt},
        ParseCase{"NoSeconds", "2026-03-05 10:00", std::nullopt},
        ParseCase{"Hour24", "2026-03-05 24:00:00", std::nullopt},
        ParseCase{"ThirteenthMonth", "2026-13-01", std::nullopt},
        ParseCase{"Empty", "  ", std::nullopt},
        ParseCase{"Words", "lifetime", std::nullopt},
        ParseCase{"ThreeDigitDay", "2026-03-005", std::nullopt}),
    test_names::by_name);

// Sets just the three fields the expiry functions are tested on; what is left out stays absent,
// which is not the same as blank.
api::UserData user(std::optional<std::string> validity, std::optional<std::string> expired_at = std::nullopt,
                   std::optional<bool> is_user_expired = std::nullopt) {
    api::UserData u;
    u.validity_date = std::move(validity);
    u.expired_at = std::move(expired_at);
    u.is_user_expired = is_user_expired;
    return u;
}

// 2026-03-05 10:00:00 UTC.
const std::int64_t NOW = civil_as_utc_seconds(at(2026, 3, 5, 10));
// The lambda keeps its own copy of the seconds, so the clock stays valid after this call and gives
// the same instant each time.
Now clock_at(std::int64_t seconds) {
    return [seconds] { return system_clock::time_point(std::chrono::seconds(seconds)); };
}

// "soon" is neither absent nor blank, so it wins over a second date that could be read. The choice
// is made before any parsing, and the chosen text comes back trimmed.
TEST(Subscription, ExpiryTextFallsBackOnlyForAbsentOrBlankValidity) {
    EXPECT_EQ(expiry_text(user("   ", "2030-01-31")), "2030-01-31");
    EXPECT_EQ(expiry_text(user(std::nullopt, " 2030-01-31 ")), "2030-01-31");
    EXPECT_EQ(expiry_text(user("soon", "2030-01-31")), "soon");
    EXPECT_EQ(expiry_text(user(std::nullopt)), std::nullopt);

    FixedOffsetZone utc(0);
    auto unparsable = user("soon", "2030-01-31");
    // A text that can't be read as a date counts as not expired and has no day count, but is still
    // shown as written.
    EXPECT_FALSE(is_subscription_expired(unparsable, clock_at(NOW), utc));
    EXPECT_EQ(days_remaining(unparsable, clock_at(NOW), utc), std::nullopt);
    EXPECT_EQ(expiry_date_text(unparsable), "soon");
    auto none = user(std::nullopt);
    EXPECT_FALSE(is_subscription_expired(none, clock_at(NOW), utc));
    // The flag is enough by itself, with no date at all.
    EXPECT_TRUE(is_subscription_expired(user(std::nullopt, std::nullopt, true), clock_at(NOW), utc));
    EXPECT_EQ(expiry_date_text(none), std::nullopt);
}

struct DaysCase {
    const char* name;
    const char* validity;
    std::int64_t now;
    std::int64_t offset;  // local minus UTC
    bool expired;
    // Whole days left, rounded down; 0 once the end has passed.
    std::optional<std::int64_t> days;
};
void PrintTo(const DaysCase& c, std::ostream* os) { *os << c.name; }

class Days : public ::testing::TestWithParam<DaysCase> {};

// The same user, clock and zone go through both functions, so each row ties the expired answer to
// the day count.
TEST_P(Days, FollowTheLocalZone) {
    const auto& c = GetParam();
    FixedOffsetZone zone(c.offset);
    auto u = user(c.validity);
    EXPECT_EQ(is_subscription_expired(u, clock_at(c.now), zone), c.expired);
    EXPECT_EQ(days_remaining(u, clock_at(c.now), zone), c.days);
}

// Days are counted from now to the end of the period. For "2026-03-06" the end is 7 March 00:00,
// 38 hours after NOW, which gives 1; 47 hours also give 1 and 20 hours give 0. The end itself is
// not yet over, one second later is. With an offset of 7200, 5 March ends at 22:00 UTC, so 23:00
// UTC is too late; with -7200 it ends at 02:00 UTC on the 6th, so 01:00 is still in time.
INSTANTIATE_TEST_SUITE_P(
    Table, Days,
    ::testing::Values(
        // A date is the whole day: not over on that day, 0 days left.
        DaysCase{"TodayMorning", "2026-03-05", NOW, 0, false, 0},
        DaysCase{"TodayLastSecond", "2026-03-05", civil_as_utc_seconds(at(2026, 3, 5, 23, 59, 59)), 0, false, 0},
        DaysCase{"EndInstantIsNotOver", "2026-03-05", civil_as_utc_seconds(at(2026, 3, 6)), 0, false, 0},
        DaysCase{"NextDay", "2026-03-05", civil_as_utc_seconds(at(2026, 3, 6)) + 1, 0, true, 0},
        DaysCase{"TomorrowAt10", "2026-03-06", NOW, 0, false, 1},            // 38 hours left
        DaysCase{"TwentyHours", "2026-03-06T06:00:00", NOW, 0, false, 0},
        DaysCase{"OneDay23Hours", "2026-03-07T09:00:00", NOW, 0, false, 1},
        // In UTC+2 the day ends two hours earlier in absolute time.
        DaysCase{"EastOfUtc", "2026-03-05", civil_as_utc_seconds(at(2026, 3, 5, 23)), 7200, true, 0},
        DaysCase{"WestOfUtc", "2026-03-05", civil_as_utc_seconds(at(2026, 3, 6, 1)), -7200, false, 0},
        DaysCase{"YearAhead", "2027-03-05", NOW, 0, false, 365}),
    test_names::by_name);

// The two answers are independent: the flag decides the first, while the count still comes from
// the date.
TEST(Subscription, ExpiredFlagWinsButDaysStillCount) {
    FixedOffsetZone utc(0);
    auto u = user("2027-03-05", std::nullopt, true);
    EXPECT_TRUE(is_subscription_expired(u, clock_at(NOW), utc));
    EXPECT_EQ(days_remaining(u, clock_at(NOW), utc), 365);
}

// The text follows the date as written, with no zone involved: a whole day shows its own date, not
// the midnight it ends at. The day loses its leading zero, the year keeps four digits, and a text
// that can't be parsed is returned unchanged.
TEST(Subscription, DisplayTextIsTheWrittenDate) {
    EXPECT_EQ(expiry_date_text(user("2026-03-05")), "5 Mar 2026");
    EXPECT_EQ(expiry_date_text(user("2026-03-05T23:30:00")), "5 Mar 2026");
    EXPECT_EQ(expiry_date_text(user("09/11/2025")), "9 Nov 2025");
    EXPECT_EQ(expiry_date_text(user("2026-3-5")), "5 Mar 2026");
    EXPECT_EQ(expiry_date_text(user("1-jan-0099")), "1 Jan 0099");
    EXPECT_EQ(expiry_date_text(user("2026-03-05T10:00:00Z")), "2026-03-05T10:00:00Z");
}

// A zone that moves its clocks at given instants: offsets from each instant on.
class SteppedZone final : public TimeZone {
public:
    explicit SteppedZone(std::map<std::int64_t, std::int64_t> steps) : steps_(std::move(steps)) {}
    std::optional<std::int64_t> offset_at(std::int64_t utc) const override {
        // upper_bound finds the first step after utc, so the one before it is in force; at exactly
        // a step's instant the new offset already holds. Before the first step the offset is 0.
        auto it = steps_.upper_bound(utc);
        return it == steps_.begin() ? 0 : std::prev(it)->second;
    }

private:
    std::map<std::int64_t, std::int64_t> steps_;
};

TEST(Subscription, LocalTimesThatRepeatTakeTheEarlierInstantAndSkippedOnesHaveNone) {
    // Clocks go from UTC+1 to UTC+2 at 01:00 UTC on 29 March (02:00 local
    // becomes 03:00), and back at 01:00 UTC on 25 October (03:00 becomes 02:00).
    const std::int64_t spring = civil_as_utc_seconds(at(2026, 3, 29, 1));
    const std::int64_t autumn = civil_as_utc_seconds(at(2026, 10, 25, 1));
    SteppedZone zone({{0, 3600}, {spring, 7200}, {autumn, 3600}});

    EXPECT_EQ(local_to_instant(at(2026, 3, 29, 2, 30), zone), std::nullopt);
    // 03:00 is the first local time after the gap: less two hours it is 01:00 UTC, the step
    // itself.
    EXPECT_EQ(local_to_instant(at(2026, 3, 29, 3, 0), zone), spring);
    EXPECT_EQ(local_to_instant(at(2026, 10, 25, 2, 30), zone), autumn - 1800);  // first pass, UTC+2
    // 03:00 comes after the repeated hour, at UTC+1, so it is 02:00 UTC, an hour after the step.
    EXPECT_EQ(local_to_instant(at(2026, 10, 25, 3, 0), zone), autumn + 3600);
    EXPECT_EQ(local_to_instant(at(2026, 6, 1, 12), zone), civil_as_utc_seconds(at(2026, 6, 1, 10)));

    // An end in the skipped hour has no instant, yet a display text.
    auto u = user("2026-03-29 02:30:00");
    // The clock is a day past the written time, yet without an instant to compare with the user is
    // not expired.
    EXPECT_FALSE(is_subscription_expired(u, clock_at(spring + 86400), zone));
    EXPECT_EQ(days_remaining(u, clock_at(0), zone), std::nullopt);
    EXPECT_EQ(expiry_date_text(u), "29 Mar 2026");
}

// -1 is the last second of 1969 and catches division that rounds towards zero; 951782400 is 29
// February 2000, a leap day in a century year. The years 1 and 9999 bound the range tried.
TEST(Subscription, CivilConversionRoundTrips) {
    for (std::int64_t s : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{951782400}, NOW,
                           civil_as_utc_seconds(at(9999, 12, 31, 23, 59, 59)), civil_as_utc_seconds(at(1, 1, 1))})
        EXPECT_EQ(civil_as_utc_seconds(civil_from_utc_seconds(s)), s) << s;
}

}  // namespace
}  // namespace qirv::subscription
