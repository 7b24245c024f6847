/*
 * Pins down three pure or in-memory pieces of the daemon's start and stop: which mode the
 * arguments choose, what the two status reports hold, and how control codes become a stop request
 * on a channel. No real service is started.
 */
#include "daemon/daemon_main.h"

#include <gtest/gtest.h>

namespace qirv::daemon {
namespace {

// Unknown and non-Unicode arguments are passed over, not rejected: "--verbose" before "--console"
// still gives console, while a near miss such as "--console=1" falls back to service.
TEST(ModeSwitch, OnlyAnExactArgumentChoosesAModeAndTheFirstWins) {
    using Args = std::vector<std::optional<std::string>>;
    const struct {
        Args args;
        Mode mode;
    } cases[] = {
        {{"qirvvpnd", "--console"}, Mode::console},
        {{"qirvvpnd", "--verbose", "--console", "x"}, Mode::console},
        {{std::nullopt, "--console"}, Mode::console},
        {{"qirvvpnd", "--restore-system"}, Mode::restore_system},
        {{"qirvvpnd", "--restore-system", "--console"}, Mode::restore_system},
        {{"qirvvpnd", "--console", "--restore-system"}, Mode::console},
        {{"qirvvpnd"}, Mode::service},
        {{"qirvvpnd", "--Console"}, Mode::service},
        {{"qirvvpnd", "-console"}, Mode::service},
        {{"qirvvpnd", "--console=1"}, Mode::service},
        {{"qirvvpnd", " --console"}, Mode::service},
        {{"qirvvpnd", "--restore-system=1"}, Mode::service},
        {{"qirvvpnd", "--RESTORE-SYSTEM"}, Mode::service},
        {{"qirvvpnd", std::nullopt}, Mode::service},
    };
    for (const auto& c : cases) {
        std::string shown;
        // An empty optional must not be dereferenced, so it gets a placeholder in the failure
        // text.
        for (const auto& a : c.args) shown += (a ? *a : "<not unicode>") + " ";
        EXPECT_EQ(requested_mode(c.args), c.mode) << shown;
    }
}

TEST(ServiceStatus, TheTwoReports) {
    EXPECT_EQ(running_report(), (ServiceStatusReport{0x10, 4, 5, 0, 0, 0, 0}));
    EXPECT_EQ(stopped_report(false), (ServiceStatusReport{0x10, 1, 0, 0, 0, 0, 0}));
    // The flag changes the fourth field alone, from 0 to 1.
    EXPECT_EQ(stopped_report(true), (ServiceStatusReport{0x10, 1, 0, 1, 0, 0, 0}));
}

TEST(ServiceControl, StopPostsOnceThenClosesTheChannel) {
    auto [tx, rx] = rt::channel<StopRequest>(1);
    ServiceControl control(std::move(tx));
    EXPECT_EQ(control.handle(4), 0u);    // interrogate: nothing
    // An empty outer result means the channel is still open with nothing queued; a closed one
    // gives a filled outer result holding an empty value.
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(control.handle(2), 120u);  // pause: not implemented
    EXPECT_EQ(control.handle(0x40), 120u);
    EXPECT_EQ(control.handle(1), 0u);    // stop
    EXPECT_EQ(control.handle(5), 0u);    // shutdown after stop: no effect
    EXPECT_EQ(control.handle(1), 0u);
    // The request stays readable although the sending side has already closed.
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto second = rx.try_recv();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);  // closed
}

}  // namespace
}  // namespace qirv::daemon
