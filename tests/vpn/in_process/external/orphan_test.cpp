/*
 * Checks the text handling that ties a recorded process id to a running VPN program. Pid records,
 * Linux stat lines and tasklist output are given as literal strings, so most tests start no
 * process and need no particular platform. Most run a table of rows and print the failing input.
 * The last test drives the Windows tools through FakeRunner, which answers with canned output and
 * keeps each command line for comparison.
 */
#include "vpn/in_process/external/orphan.h"

#include <gtest/gtest.h>

#include <map>

namespace qirv::vpn::in_process {
namespace {

TEST(PidText, ParsesTheFileFormat) {
    // The bounds are those of 32 bits: 4294967295 is accepted and 4294967296 is not. Blanks around
    // the number include the UTF-8 forms of U+00A0 and U+2003. That literal is split before the 9
    // because a hex escape would otherwise take the digit in.
    const std::pair<std::string, std::optional<std::uint32_t>> rows[] = {
        {"812", 812u},          {"812\r\n", 812u},     {" \t812 ", 812u},       {"+77", 77u},
        {"0007", 7u},           {"4294967295", 4294967295u}, {"\xc2\xa0" "9\xe2\x80\x83", 9u},
        {"-5", std::nullopt},   {"12a", std::nullopt}, {"", std::nullopt},     {"+", std::nullopt},
        {"4294967296", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"1 2", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not ASCII
    };
    for (const auto& [text, pid] : rows) EXPECT_EQ(parse_pid(text), pid) << text;
}

TEST(PidText, RecordsHoldTheStartTimeBesideThePid) {
    EXPECT_EQ(pid_record_text(PidRecord{812, 4711}), "812 4711");
    // Exactly one blank parts the two numbers, and blanks at the ends are dropped first, so "812 "
    // is left with no start time. The pid is limited to 32 bits and the start time to 64:
    // 18446744073709551616 is one too many.
    const std::pair<std::string, std::optional<PidRecord>> rows[] = {
        {"812 4711", PidRecord{812, 4711}},
        {" 812 4711\r\n", PidRecord{812, 4711}},
        {"4294967295 18446744073709551615", PidRecord{4294967295u, UINT64_MAX}},
        {"812", std::nullopt},  // the old form: nothing to check the process by
        {"812 ", std::nullopt},
        {"812  4711", std::nullopt},
        {"812 4711 1", std::nullopt},
        {"812 18446744073709551616", std::nullopt},
        {"4294967296 1", std::nullopt},
        {"-1 5", std::nullopt},
        {"a 5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, record] : rows) EXPECT_EQ(parse_pid_record(text), record) << text;
}

TEST(PidText, StartTimeAndParentAreFields22And4OfTheStatLine) {
    // The command name may hold blanks and parentheses.
    const std::string stat =
        "4242 (open vpn) (x)) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    // Fields are counted from the last closing parenthesis: S is field 3, the 1 after it field 4,
    // and 987654 field 22. Counting from the first one would take "(x))" for field 3 and shift the
    // rest.
    EXPECT_EQ(start_time_from_stat(stat), 987654u);
    EXPECT_EQ(parent_from_stat(stat), 1u);
    EXPECT_EQ(parent_from_stat("4242 (a) b) S 77"), 77u);
    EXPECT_EQ(parent_from_stat("4242 (sleep) S"), std::nullopt);
    EXPECT_EQ(parent_from_stat("4242 (sleep) S -1 2"), std::nullopt);
    // A line cut short before field 22 gives no value, rather than the last number present.
    EXPECT_EQ(start_time_from_stat("4242 (sleep) S 1 2 3"), std::nullopt);
    EXPECT_EQ(start_time_from_stat("no parenthesis"), std::nullopt);
    EXPECT_EQ(start_time_from_stat(""), std::nullopt);
}

TEST(Tasklist, ArgumentsAndRowMatching) {
    // The filter "PID eq 812" is one argument in spite of its blanks.
    EXPECT_EQ(tasklist_args(812), (std::vector<std::string>{"/FI", "PID eq 812", "/FO", "CSV", "/NH"}));
    EXPECT_EQ(taskkill_args(812), (std::vector<std::string>{"/PID", "812", "/T", "/F"}));
    struct Row {
        const char* output;
        bool found;
    };
    // A row counts only when its first column is the whole image name with ".exe", in either case.
    // A leading empty line does not hide the row after it.
    const Row rows[] = {
        {"\"openvpn.exe\",\"812\",\"Services\",\"0\",\"9,412 K\"\r\n", true},
        {"\"OpenVPN.EXE\",\"812\",\"Console\",\"1\",\"9,412 K\"\r\n", true},
        {"\r\n\"openvpn.exe\",\"812\",\"Services\",\"0\",\"9,412 K\"\r\n", true},
        {"INFO: No tasks are running which match the specified criteria.\r\n", false},
        // The name only occurring somewhere is not enough.
        {"\"notopenvpn.exe\",\"812\",\"Services\",\"0\",\"1 K\"\r\n", false},
        {"\"openvpn.exe.bak\",\"812\",\"Services\",\"0\",\"1 K\"\r\n", false},
        {"\"cmd.exe\",\"812\",\"openvpn.exe\",\"0\",\"1 K\"\r\n", false},
        {"INFO: openvpn.exe\r\n", false},
        {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(tasklist_shows_image(row.output, "openvpn"), row.found) << row.output;
}

TEST(Tasklist, ExeNameOfTheProcLink) {
    EXPECT_EQ(exe_file_name("/usr/sbin/openvpn"), "openvpn");
    // Linux adds " (deleted)" to the link once the program's file is gone, as after an upgrade,
    // while the process runs on.
    EXPECT_EQ(exe_file_name("/usr/sbin/openvpn (deleted)"), "openvpn");
    EXPECT_EQ(exe_file_name("/opt/x/openvpn-wrapper"), "openvpn-wrapper");
}

// Answers tasklist and records every command.
class FakeRunner final : public platform::ProcessRunner {
public:
    std::string tasklist_output;
    std::vector<std::string> commands;
    Result<platform::ProcessOutput> run(const platform::ProcessCommand& c) override {
        // The generic form has forward slashes on every platform, so the expected text can be one
        // literal.
        std::string line = c.program.generic_string();
        for (auto& a : c.args) line += " " + a;
        commands.push_back(line);
        platform::ProcessOutput out;
        // Other commands, taskkill among them, get a default-made output.
        if (line.find("tasklist") != std::string::npos) out.stdout_bytes = tasklist_output;
        return out;
    }
};

TEST(Tasklist, ToolsRunTheSystemPrograms) {
    auto runner = std::make_shared<FakeRunner>();
    auto tools = tasklist_process_tools(runner, "C:/Windows/System32");
    // Set after the tools are made: the fake reads it at each run, through the runner both share.
    runner->tasklist_output = "\"openconnect.exe\",\"77\",\"Services\",\"0\",\"1 K\"\r\n";
    EXPECT_TRUE(tools->is_live_image(77, "openconnect"));
    EXPECT_FALSE(tools->is_live_image(77, "openvpn"));
    tools->kill_tree(77);
    // Two lookups and one kill make three commands, so the second lookup asked again instead of
    // reusing the first answer. The assertion also guards the indexing below.
    ASSERT_EQ(runner->commands.size(), 3u);
    EXPECT_EQ(runner->commands[0], "C:/Windows/System32/tasklist.exe /FI PID eq 77 /FO CSV /NH");
    EXPECT_EQ(runner->commands[2], "C:/Windows/System32/taskkill.exe /PID 77 /T /F");
}

}  // namespace
}  // namespace qirv::vpn::in_process
