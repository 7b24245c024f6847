/*
 * Pins the exact text that debug_text gives for the split actions, three of the connection states,
 * the status and the split policy, so a change of spacing, field order or punctuation fails here.
 * Default-built values show the None and empty-list forms, filled ones the Some and multi-element
 * forms.
 */
#include "vpn/debug_text.h"

#include <gtest/gtest.h>

namespace qirv::vpn {
namespace {

TEST(DebugText, Enumerations) {
    EXPECT_EQ(debug_text(SplitAction::Tunnel), "Tunnel");
    EXPECT_EQ(debug_text(SplitAction::Bypass), "Bypass");
    EXPECT_EQ(debug_text(ConnectionState::Disconnected), "Disconnected");
    EXPECT_EQ(debug_text(ConnectionState::Disconnecting), "Disconnecting");
    EXPECT_EQ(debug_text(ConnectionState::Error), "Error");
}

TEST(DebugText, Status) {
    EXPECT_EQ(debug_text(VpnStatus{}),
              "VpnStatus { state: Disconnected, bytes_rx: 0, bytes_tx: 0, connected_since_ms: None, error: None, "
              "kill_switch: false }");
    // The quotes and the newline in the error must come out escaped inside Some(...).
    VpnStatus s{ConnectionState::Error, 1, 2, 1700000000123, std::string("pipe \"busy\"\n"), true};
    EXPECT_EQ(debug_text(s),
              "VpnStatus { state: Error, bytes_rx: 1, bytes_tx: 2, connected_since_ms: Some(1700000000123), "
              "error: Some(\"pipe \\\"busy\\\"\\n\"), kill_switch: true }");
}

TEST(DebugText, Policy) {
    EXPECT_EQ(debug_text(SplitPolicy{}), "SplitPolicy { default_action: Tunnel, nets: [], apps: [] }");
    // The two UTF-8 bytes after the b pass through unchanged, while the single backslash of the
    // path is doubled.
    SplitPolicy p{SplitAction::Bypass,
                  {{"10.0.0.0/8", SplitAction::Tunnel}, {"b\xc3\xa9", SplitAction::Bypass}},
                  {{"C:\\a.exe", SplitAction::Bypass}}};
    EXPECT_EQ(debug_text(p),
              "SplitPolicy { default_action: Bypass, nets: [SplitRule { value: \"10.0.0.0/8\", action: Tunnel }, "
              "SplitRule { value: \"b\xc3\xa9\", action: Bypass }], apps: [SplitApp { id: \"C:\\\\a.exe\", "
              "action: Bypass }] }");
}

}  // namespace
}  // namespace qirv::vpn
