/*
 * Checks the two functions that turn an exit code and a command into text for people, using tables
 * of inputs and exact results.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

namespace qirv::platform {
namespace {

TEST(ProcessText, ExitStatusReadsDecimalOrWindowsStatusInHex) {
    // The switch to hex comes at the top bit: 0x7fffffff is the last decimal value, 0x80000000 the
    // first in hex.
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0, "exit code: 0"},
        {1, "exit code: 1"},
        {137, "exit code: 137"},
        {0x7fffffffu, "exit code: 2147483647"},
        {0x80000000u, "exit code: 0x80000000"},
        {0xc0000005u, "exit code: 0xc0000005"},
        {0xffffffffu, "exit code: 0xffffffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.code), c.text) << c.code;
}

TEST(ProcessText, CommandLineShowsProgramNameAndArguments) {
    // Both slash styles are cut and ".EXE" goes in either case, but ".sh" stays. "a b" is shown
    // unquoted, so the text cannot be split back into arguments.
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {"/usr/sbin/ip", {"route", "show"}, "ip route show"},
        {"C:\\Windows\\System32\\netsh.exe", {"interface", "ipv4", "show", "interfaces"},
         "netsh interface ipv4 show interfaces"},
        {"C:\\Windows\\System32\\ROUTE.EXE", {"print"}, "ROUTE print"},
        {"/usr/sbin/nft", {}, "nft"},
        {"/opt/tool.sh", {"a b"}, "tool.sh a b"},
    };
    for (const auto& c : cases) {
        ProcessCommand cmd;
        cmd.program = c.program;
        cmd.args = c.args;
        EXPECT_EQ(command_line_text(cmd), c.text);
    }
}

}  // namespace
}  // namespace qirv::platform
