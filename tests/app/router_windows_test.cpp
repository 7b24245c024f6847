// The router over the Windows store with the system's credential manager:
// the start-up calls of the interface, a kept value and sign-out.

#include "support.h"

namespace qirv::app::test {
namespace {

using RouterWindows = CommandFixture;

TEST_F(RouterWindows, StartUpAndSignOutWithTheCredentialManager) {
    ctx->store.credentials = store::system_credential_store();
    EXPECT_EQ(*call("is_first_run"), "true");
    auto status = call("secure_store_status");
    ASSERT_OK(status);
    if (*status == "\"needs_decision\"") {
        EXPECT_EQ(*call("accept_file_fallback"), "null");
    }
    ASSERT_OK(call("vpn_set_connect_timeout", {{"secs", 45}}));
    EXPECT_EQ(*call("vpn_get_connect_timeout"), "45");
    EXPECT_EQ(*call("is_first_run"), "false");
    EXPECT_EQ(*call("logout"), "null");
    EXPECT_EQ(*call("is_first_run"), "true");
    EXPECT_EQ(*call("vpn_get_connect_timeout"), "60");
    EXPECT_EQ(call("vpn_set_connect_timeout", {{"secs", 45}}).error().message, "secure store not initialized");
}

}  // namespace
}  // namespace qirv::app::test
