// The system zone on Linux: the tz database through TZ.

#include "subscription/expiry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qirv::subscription {
namespace {

// Pins the process's zone to Berlin while a test runs, so the expected instants don't depend on
// the machine.
class SystemZone : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no tz database";
        // Copied into a string because the later setenv may overwrite or move the text getenv
        // points to.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
    }
    std::optional<std::string> saved_;
};

TEST_F(SystemZone, BerlinSummerTimeGapsAndRepeats) {
    auto zone = system_time_zone();
    CivilDateTime winter{2026, 1, 15, 12, 0, 0}, summer{2026, 7, 15, 12, 0, 0};
    EXPECT_EQ(local_to_instant(winter, *zone), civil_as_utc_seconds({2026, 1, 15, 11, 0, 0}));
    EXPECT_EQ(local_to_instant(summer, *zone), civil_as_utc_seconds({2026, 7, 15, 10, 0, 0}));
    // Berlin's clocks jump from 02:00 to 03:00 that night, so 02:30 never happens.
    EXPECT_EQ(local_to_instant({2026, 3, 29, 2, 30, 0}, *zone), std::nullopt);
    // 02:30 happens twice that night; the first pass is at UTC+2, so 00:30 UTC, not 01:30.
    EXPECT_EQ(local_to_instant({2026, 10, 25, 2, 30, 0}, *zone), civil_as_utc_seconds({2026, 10, 25, 0, 30, 0}));
}

}  // namespace
}  // namespace qirv::subscription
