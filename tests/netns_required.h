#pragma once
// Tests that need root and network namespaces: skipped without them, failed
// under CI, where their absence is a broken machine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#define QIRV_REQUIRE_NETNS(ok, why)                                                            \
    do {                                                                                        \
        if (!(ok)) {                                                                            \
            const char* ci = std::getenv("CI");                                                 \
            if (ci && std::string(ci) == "true") FAIL() << "netns test cannot run: " << (why); \
            GTEST_SKIP() << "netns test skipped: " << (why);                                    \
        }                                                                                       \
    } while (0)
