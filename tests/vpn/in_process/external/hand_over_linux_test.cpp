/*
 * Runs the generated shell functions in a real shell and feeds what they print to HandOver, then
 * drives HandOver alone with lines written by hand. A value travels from an environment variable
 * through give to a line that starts with the mark, then through owns and take to handed_value or
 * usable_values. HandOver gathers values between calls and gives them out only at the end line, so
 * the order of lines matters.
 */
#include "vpn/in_process/external/hand_over.h"

#include "vpn/in_process/external/run_sh.h"

#include <gtest/gtest.h>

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

// Has the shape hand_over_mark gives, "qirvvpn " and 32 more characters, but is fixed so that the
// expected lines can be written out.
constexpr const char* MARK = "qirvvpn 0123456789abcdef0123456789abcdef";

// What a reader gives at the last of `lines`, each of them the script's.
std::optional<HandOverEnd> read(const std::vector<std::string>& lines) {
    // One reader serves all the lines, since values and faults build up in it until the end line.
    HandOver h(MARK);
    std::optional<HandOverEnd> end;
    for (const auto& l : lines) {
        EXPECT_TRUE(h.owns(l)) << l;
        // Checked before take: a result already held here means that the end line was not the
        // last.
        EXPECT_FALSE(end) << "a value after the end: " << l;
        end = h.take(l);
    }
    return end;
}

TEST(HandOverScript, PrintsValuesAsTextNeverEvaluatedAndRefusesLineBreaks) {
    const std::string script =
        hand_over_shell_functions(MARK) + "give quoted\ngive shell\ngive broken\ngive carriage\ngive empty\ngive unset\n"
                                          "give_end\n";
    // The second line of broken bears the mark and reads like a route, so printed raw it would
    // pass for a value of its own. Variable unset is left out of this list on purpose.
    const std::string out = run_sh(script, {{"quoted", "a 'b' \"c\" \\d"},
                                            {"shell", "$(touch /tmp/qirv-pwned) `id` ${HOME} ;exit 3"},
                                            {"broken", std::string("10.0.0.1\n") + MARK + " route_network_1 0.0.0.0"},
                                            {"carriage", "10.0.0.1\r"},
                                            {"empty", ""}});
    // A refused value is told by its name alone, and the script goes on to the next. An empty
    // variable still gives a line, ending in the blank after its name, while an unset one gives no
    // line.
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                              std::string(MARK) + " quoted a 'b' \"c\" \\d",
                              std::string(MARK) + " shell $(touch /tmp/qirv-pwned) `id` ${HOME} ;exit 3",
                              std::string(MARK) + " refused broken",
                              std::string(MARK) + " refused carriage",
                              std::string(MARK) + " empty ",
                              std::string(MARK) + " end",
                          }));
    // The file would exist if the shell had run the text of the value instead of printing it.
    EXPECT_FALSE(fs::exists("/tmp/qirv-pwned"));

    const auto end = read(lines_of(out));
    ASSERT_TRUE(end);
    EXPECT_EQ(handed_value(end->values, "shell"), "$(touch /tmp/qirv-pwned) `id` ${HOME} ;exit 3");
    // An empty value is present and a refused one is absent, so handed_value keeps the two apart.
    EXPECT_EQ(handed_value(end->values, "empty"), "");
    EXPECT_FALSE(handed_value(end->values, "broken"));
    ASSERT_TRUE(end->fault);
    EXPECT_EQ(*end->fault, "the value of broken holds a line break");
}

TEST(HandOverScript, TenThousandIndexedValues) {
    std::vector<std::pair<std::string, std::string>> env;
    for (int i = 1; i <= 10000; ++i)
        env.emplace_back("route_network_" + std::to_string(i), "10." + std::to_string(i / 256) + "." +
                                                                   std::to_string(i % 256) + ".0");
    // The loop stops at the first index whose variable is not set, here 10001. The +set form asks
    // whether the variable exists, so an empty value would not end the loop early.
    const std::string script = hand_over_shell_functions(MARK) +
                               "i=1\n"
                               "while [ \"$i\" -le 100000 ] && eval \"[ -n \\\"\\${route_network_$i+set}\\\" ]\"; do\n"
                               "    give route_network_$i\n"
                               "    i=$((i + 1))\n"
                               "done\n"
                               "give_end\n";
    // About two seconds on an idle machine; a script that is not linear in
    // the values would outlast the hang guard.
    const std::string out = run_sh(script, env);
    const auto end = read(lines_of(out));
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->fault);
    EXPECT_EQ(end->values.size(), 10000u);
    EXPECT_EQ(handed_value(end->values, "route_network_10000"), "10.39.16.0");
}

TEST(HandOver, OnlyTheMarksOwnLinesCount) {
    const HandOver h(MARK);
    const struct {
        std::string line;
        bool owned;
    } cases[] = {
        {"Initialization Sequence Completed", false},
        {"qirvvpn 00000000000000000000000000000000 route_network_1 0.0.0.0", false},
        {std::string(MARK), false},
        {std::string(MARK) + "x route_network_1 0.0.0.0", false},
        {" " + std::string(MARK) + " route_network_1 0.0.0.0", false},
        {std::string(MARK) + " route_network_1 10.0.0.0", true},
        {std::string(MARK) + " end", true},
    };
    // The mark must open the line and be followed by a blank: the bare mark, the mark run on into
    // "x" and the mark after a leading blank are all left to others.
    for (const auto& c : cases) EXPECT_EQ(h.owns(c.line), c.owned) << c.line;
}

TEST(HandOver, EachHandOverEndsAtItsEndLineWithItsValuesOrItsFault) {
    const std::string m = std::string(MARK) + " ";
    const struct {
        const char* what;
        std::vector<std::string> lines;  // the script's, the last its end
        HandedValues values;
        // A fault does not empty the values: with "dev a" and then a refused trusted_ip, dev is
        // still there beside the fault.
        std::optional<std::string> fault;
    } cases[] = {
        {"values", {m + "dev qirv-ovpn0", m + "trusted_ip 10.77.0.2", m + "end"},
         {{"dev", "qirv-ovpn0"}, {"trusted_ip", "10.77.0.2"}}, std::nullopt},
        {"nothing", {m + "end"}, {}, std::nullopt},
        {"a name given twice: the last value", {m + "dev a", m + "dev b", m + "end"}, {{"dev", "b"}}, std::nullopt},
        {"a refused value", {m + "dev a", m + "refused trusted_ip", m + "end"}, {{"dev", "a"}},
         "the value of trusted_ip holds a line break"},
        {"a refused value of no name's form", {m + "refused $(x)", m + "end"}, {},
         "the value of a variable holds a line break"},
        {"a name of another form", {m + "route-network-1 10.0.0.0", m + "end"}, {},
         "a hand-over line of an unknown form"},
        {"a name without a value", {m + "dev", m + "end"}, {}, "a hand-over line of an unknown form"},
        {"the first fault is the one told", {m + "bad-name 1", m + "refused dev", m + "end"}, {},
         "a hand-over line of an unknown form"},
    };
    for (const auto& c : cases) {
        const auto end = read(c.lines);
        ASSERT_TRUE(end) << c.what;
        EXPECT_EQ(end->values, c.values) << c.what;
        EXPECT_EQ(end->fault, c.fault) << c.what;
        // Here one fault makes the whole hand-over an error, even when some values were read well,
        // so a caller does not go on with part of them.
        auto usable = usable_values(*end, "openvpn");
        if (c.fault) {
            ASSERT_FALSE(usable) << c.what;
            EXPECT_EQ(usable.error().message, "openvpn's hand-over could not be used: " + *c.fault) << c.what;
        } else {
            ASSERT_TRUE(usable) << c.what;
            EXPECT_EQ(*usable, c.values) << c.what;
        }
    }

    // After an end the next hand-over begins afresh: neither the values nor
    // the fault of the one before carry over.
    HandOver h(MARK);
    // Neither line is an end, so take gives nothing yet, not even for the refused value; the fault
    // waits for the end line.
    for (const auto& l : {m + "dev a", m + "refused trusted_ip"}) EXPECT_FALSE(h.take(l));
    auto first = h.take(m + "end");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->fault);
    EXPECT_FALSE(h.take(m + "trusted_ip 10.77.0.2"));
    auto second = h.take(m + "end");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->fault);
    EXPECT_EQ(second->values, (HandedValues{{"trusted_ip", "10.77.0.2"}}));

    // Bounded: past HAND_OVER_MAX_VALUES the hand-over cannot be used.
    for (std::size_t i = 0; i <= HAND_OVER_MAX_VALUES; ++i) (void)h.take(m + "v" + std::to_string(i) + " 1");
    auto many = h.take(m + "end");
    ASSERT_TRUE(many);
    // The values up to the limit are kept and the one past it is left out, with the fault telling
    // of it.
    EXPECT_EQ(many->values.size(), HAND_OVER_MAX_VALUES);
    EXPECT_EQ(many->fault, "too many values handed over");
}

TEST(HandOver, MarksAreNotRepeated) {
    const auto a = hand_over_mark();
    const auto b = hand_over_mark();
    EXPECT_NE(a, b);
    // 8 characters for "qirvvpn " with its blank, and 32 for the part that differs between marks.
    EXPECT_EQ(a.size(), 8u + 32u);
    EXPECT_EQ(a.rfind("qirvvpn ", 0), 0u);
}

}  // namespace
}  // namespace qirv::vpn::in_process
