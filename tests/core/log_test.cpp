#include "core/log.h"

#include <gtest/gtest.h>

namespace qirv::log {
namespace {

TEST(LogFilter, TargetSettingsApplyToTargetAndBelow) {
    const auto f = Filter::parse("info,qirv_lib::api=debug,qirv_lib::vpn=warn,qirv_lib::vpn::in_process::routing=trace");
    struct Case {
        const char* target;
        Level level;
    } cases[] = {
        {"qirvvpnd", Level::info},
        {"qirv_lib::api", Level::debug},
        {"qirv_lib::api::mirrors", Level::debug},
        {"qirv_lib::apix", Level::info},  // a prefix of the name only, not a parent
        {"qirv_lib::vpn::daemon", Level::warn},
        {"qirv_lib::vpn::in_process::routing", Level::trace},
        {"qirv_lib", Level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;
}

TEST(LogFilter, DefaultsAndBadWords) {
    EXPECT_EQ(Filter::parse("").default_level, Level::info);
    EXPECT_EQ(Filter::parse("DEBUG").default_level, Level::debug);
    EXPECT_EQ(Filter::parse("off").default_level, Level::off);
    const auto f = Filter::parse(" warn , qirv_lib::api = loud , qirvvpnd ");
    EXPECT_EQ(f.default_level, Level::warn);
    EXPECT_EQ(f.level_for("qirv_lib::api"), Level::warn);  // unknown level ignored
    EXPECT_EQ(f.level_for("qirvvpnd"), Level::trace);      // bare target: everything
}

TEST(LogStyle, Parses) {
    EXPECT_EQ(parse_style("always"), Style::always);
    EXPECT_EQ(parse_style("never"), Style::never);
    EXPECT_EQ(parse_style("auto"), Style::automatic);
    EXPECT_EQ(parse_style("bogus"), Style::automatic);
}

TEST(Log, WritesRecordWithLevelAndTarget) {
    init(Filter::parse("info,qirv_lib::api=debug"), Style::never);
    const Target api{"qirv_lib::api"};
    const Target daemon{"qirvvpnd"};
    EXPECT_TRUE(api.enabled(Level::debug));
    EXPECT_FALSE(daemon.enabled(Level::debug));
    testing::internal::CaptureStderr();
    api.debug("reply {}", 200);
    daemon.debug("hidden");
    daemon.warn("kept");
    const auto out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DEBUG qirv_lib::api: reply 200"), std::string::npos) << out;
    EXPECT_NE(out.find("WARN  qirvvpnd: kept"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    init(Filter{}, Style::never);
}

}  // namespace
}  // namespace qirv::log
