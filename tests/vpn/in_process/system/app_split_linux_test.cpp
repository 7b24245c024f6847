/*
 * Checks that the Linux policy applies nothing, hands back no undo, and logs a warning for apps
 * that depart from the default.
 */
#include "vpn/in_process/system/app_split.h"

#include "vpn/in_process/log_capture.h"

#include <gtest/gtest.h>

namespace qirv::vpn::in_process {
namespace {

TEST(AppSplitLinux, RulesStayInactiveWithOneWarning) {
    testing::LogCapture logs;
    // The tunnel is the default here, so the two bypass apps count as rules and the tunnel app
    // does not. The second call holds just that one and adds no message.
    AppSplitInput in{"qtun0", {{"/usr/bin/a", SplitAction::Bypass}, {"/usr/bin/b", SplitAction::Bypass},
                               {"/usr/bin/c", SplitAction::Tunnel}}, text::IpAddress::v4(10, 0, 0, 1), true};
    EXPECT_FALSE(apply_app_split_policy(in).has_value());
    in.apps = {{"/usr/bin/c", SplitAction::Tunnel}};
    EXPECT_FALSE(apply_app_split_policy(in).has_value());
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "WARN  VPN(split): per-app split needs the Windows callout driver — 2 app rule(s) INACTIVE on Linux "
                  "(traffic follows the routes). See docs/windows-per-app-split.md."}));
}

}  // namespace
}  // namespace qirv::vpn::in_process
