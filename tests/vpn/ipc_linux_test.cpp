/*
 * Checks which path daemon_pipe_name returns: a set variable is taken as it stands, spaces and
 * emptiness included, while an unset one or one holding byte 0xff gives DEFAULT_SOCKET_PATH.
 */
#include "vpn/ipc.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qirv::vpn {
namespace {

TEST(PipeName, EnvironmentOverridesTheDefaultUnchanged) {
    ::unsetenv(PIPE_NAME_ENV);
    EXPECT_EQ(daemon_pipe_name(), std::string(DEFAULT_SOCKET_PATH));
    ::setenv(PIPE_NAME_ENV, " /tmp/x.sock ", 1);
    EXPECT_EQ(daemon_pipe_name(), " /tmp/x.sock ");
    ::setenv(PIPE_NAME_ENV, "", 1);
    EXPECT_EQ(daemon_pipe_name(), "");
    ::setenv(PIPE_NAME_ENV, "/tmp/\xff.sock", 1);
    EXPECT_EQ(daemon_pipe_name(), std::string(DEFAULT_SOCKET_PATH));
    ::unsetenv(PIPE_NAME_ENV);
}

}  // namespace
}  // namespace qirv::vpn
