#include "daemon/daemon_main.h"

#include <gtest/gtest.h>

namespace qirv::daemon {
namespace {

TEST(ConsoleSwitch, OnlyTheExactArgumentSelectsConsoleMode) {
    using Args = std::vector<std::optional<std::string>>;
    EXPECT_TRUE(console_requested(Args{"qirvvpnd", "--console"}));
    EXPECT_TRUE(console_requested(Args{"qirvvpnd", "--verbose", "--console", "x"}));
    EXPECT_TRUE(console_requested(Args{std::nullopt, "--console"}));
    EXPECT_FALSE(console_requested(Args{"qirvvpnd"}));
    EXPECT_FALSE(console_requested(Args{"qirvvpnd", "--Console"}));
    EXPECT_FALSE(console_requested(Args{"qirvvpnd", "-console"}));
    EXPECT_FALSE(console_requested(Args{"qirvvpnd", "--console=1"}));
    EXPECT_FALSE(console_requested(Args{"qirvvpnd", " --console"}));
    EXPECT_FALSE(console_requested(Args{"qirvvpnd", std::nullopt}));
}

TEST(ServiceStatus, TheTwoReports) {
    EXPECT_EQ(running_report(), (ServiceStatusReport{0x10, 4, 5, 0, 0, 0, 0}));
    EXPECT_EQ(stopped_report(false), (ServiceStatusReport{0x10, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(stopped_report(true), (ServiceStatusReport{0x10, 1, 0, 1, 0, 0, 0}));
}

TEST(ServiceControl, StopPostsOnceThenClosesTheChannel) {
    auto [tx, rx] = rt::channel<StopRequest>(1);
    ServiceControl control(std::move(tx));
    EXPECT_EQ(control.handle(4), 0u);    // interrogate: nothing
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(control.handle(2), 120u);  // pause: not implemented
    EXPECT_EQ(control.handle(0x40), 120u);
    EXPECT_EQ(control.handle(1), 0u);    // stop
    EXPECT_EQ(control.handle(5), 0u);    // shutdown after stop: no effect
    EXPECT_EQ(control.handle(1), 0u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto second = rx.try_recv();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);  // closed
}

}  // namespace
}  // namespace qirv::daemon
