// The system zone on Windows: the dynamic time-zone information, whatever
// zone the machine has.

#include "subscription/expiry.h"

#include <gtest/gtest.h>

namespace qirv::subscription {
namespace {

TEST(SystemZoneWindows, LocalTimesReadBackAsThemselves) {
    auto zone = system_time_zone();
    for (CivilDateTime t : {CivilDateTime{2026, 1, 15, 12, 0, 0}, CivilDateTime{2026, 7, 15, 12, 0, 0},
                            CivilDateTime{2099, 12, 31, 0, 0, 0}}) {
        auto instant = local_to_instant(t, *zone);
        ASSERT_TRUE(instant);
        auto offset = zone->offset_at(*instant);
        ASSERT_TRUE(offset);
        EXPECT_EQ(civil_from_utc_seconds(*instant + *offset), t);
        EXPECT_EQ(zone->system_hint(t), instant);
    }
    // Outside the years Windows can represent there is no instant.
    EXPECT_EQ(local_to_instant(CivilDateTime{40000, 1, 1, 0, 0, 0}, *zone), std::nullopt);
}

}  // namespace
}  // namespace qirv::subscription
