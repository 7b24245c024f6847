#include "vpn/in_process/external/hand_over.h"

#include "vpn/in_process/external/run_sh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;

using testing::lines_of;
using testing::run_sh;

constexpr const char* MARK = "qirvvpn 0123456789abcdef0123456789abcdef";

TEST(HandOverScript, PrintsValuesAsTextNeverEvaluatedAndRefusesLineBreaks) {
    const std::string script =
        hand_over_shell_functions(MARK) + "give quoted\ngive shell\ngive broken\ngive carriage\ngive empty\ngive unset\n"
                                          "give_end\n";
    const std::string out = run_sh(script, {{"quoted", "a 'b' \"c\" \\d"},
                                            {"shell", "$(touch /tmp/qirv-pwned) `id` ${HOME} ;exit 3"},
                                            {"broken", std::string("10.0.0.1\n") + MARK + " route_network_1 0.0.0.0"},
                                            {"carriage", "10.0.0.1\r"},
                                            {"empty", ""}});
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                              std::string(MARK) + " quoted a 'b' \"c\" \\d",
                              std::string(MARK) + " shell $(touch /tmp/qirv-pwned) `id` ${HOME} ;exit 3",
                              std::string(MARK) + " refused broken",
                              std::string(MARK) + " refused carriage",
                              std::string(MARK) + " empty ",
                              std::string(MARK) + " end",
                          }));
    EXPECT_FALSE(fs::exists("/tmp/qirv-pwned"));

    HandOver h(MARK);
    for (const auto& l : lines_of(out)) EXPECT_NE(h.take(l), HandOver::Line::Other) << l;
    EXPECT_TRUE(h.ended());
    EXPECT_EQ(h.value("shell"), "$(touch /tmp/qirv-pwned) `id` ${HOME} ;exit 3");
    EXPECT_EQ(h.value("empty"), "");
    EXPECT_FALSE(h.value("broken"));
    ASSERT_TRUE(h.fault());
    EXPECT_EQ(*h.fault(), "the value of broken holds a line break");
}

TEST(HandOverScript, TenThousandIndexedValuesInAFewSeconds) {
    std::vector<std::pair<std::string, std::string>> env;
    for (int i = 1; i <= 10000; ++i)
        env.emplace_back("route_network_" + std::to_string(i), "10." + std::to_string(i / 256) + "." +
                                                                   std::to_string(i % 256) + ".0");
    const std::string script = hand_over_shell_functions(MARK) +
                               "i=1\n"
                               "while [ \"$i\" -le 100000 ] && eval \"[ -n \\\"\\${route_network_$i+set}\\\" ]\"; do\n"
                               "    give route_network_$i\n"
                               "    i=$((i + 1))\n"
                               "done\n"
                               "give_end\n";
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run_sh(script, env);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    HandOver h(MARK);
    for (const auto& l : lines_of(out)) h.take(l);
    EXPECT_TRUE(h.ended());
    EXPECT_FALSE(h.fault());
    EXPECT_EQ(h.values().size(), 10000u);
    EXPECT_EQ(h.value("route_network_10000"), "10.39.16.0");
}

TEST(HandOver, OnlyTheMarksOwnLinesCount) {
    HandOver h(MARK);
    const struct {
        std::string line;
        HandOver::Line kind;
    } cases[] = {
        {"Initialization Sequence Completed", HandOver::Line::Other},
        {"qirvvpn 00000000000000000000000000000000 route_network_1 0.0.0.0", HandOver::Line::Other},
        {std::string(MARK), HandOver::Line::Other},
        {std::string(MARK) + "x route_network_1 0.0.0.0", HandOver::Line::Other},
        {" " + std::string(MARK) + " route_network_1 0.0.0.0", HandOver::Line::Other},
        {std::string(MARK) + " route_network_1 10.0.0.0", HandOver::Line::Value},
        {std::string(MARK) + " end", HandOver::Line::End},
        // After the end nothing is taken until a restart.
        {std::string(MARK) + " route_network_2 0.0.0.0", HandOver::Line::Value},
    };
    for (const auto& c : cases) EXPECT_EQ(h.take(c.line), c.kind) << c.line;
    EXPECT_EQ(h.values().size(), 1u);
    h.restart();
    EXPECT_FALSE(h.ended());
    EXPECT_TRUE(h.values().empty());
    EXPECT_EQ(h.take(std::string(MARK) + " bad-name 1"), HandOver::Line::Value);
    EXPECT_EQ(h.fault(), "a hand-over line of an unknown form");
}

TEST(HandOver, MarksAreNotRepeated) {
    const auto a = hand_over_mark();
    const auto b = hand_over_mark();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 8u + 32u);
    EXPECT_EQ(a.rfind("qirvvpn ", 0), 0u);
}

}  // namespace
}  // namespace qirv::vpn::in_process
