/*
 * Checks how log lines are filtered by target, written to standard error or a file, and thinned
 * out when one owner or account writes too many. The filter, style and destination are shared by
 * the whole process: init sets them, to_file comes after it, and the tests that call init put the
 * default filter back at their end. The pacing tests pass in a clock that reads a local variable,
 * so time moves only when they add to it and nothing sleeps. LinePace decides for single lines;
 * AccountLines decides once for a request, and RequestScope carries that answer to lines written
 * further down.
 */
#include "core/log.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace qirv::log {
namespace {

// The most specific setting wins: the routing target lies below both `vpn=warn` and its own
// `trace` entry, and gets trace. A target above the named ones, such as `qirv_lib`, falls back to
// the default.
TEST(LogFilter, TargetSettingsApplyToTargetAndBelow) {
    const auto f = Filter::parse("info,qirv_lib::api=debug,qirv_lib::vpn=warn,qirv_lib::vpn::in_process::routing=trace");
    struct Case {
        const char* target;
        Level level;
    } cases[] = {
        {"qirvvpnd", Level::info},
        {"qirv_lib::api", Level::debug},
        {"qirv_lib::api::mirrors", Level::debug},
        {"qirv_lib::apix", Level::info},  // a prefix of the name only, not a parent
        {"qirv_lib::vpn::daemon", Level::warn},
        {"qirv_lib::vpn::in_process::routing", Level::trace},
        {"qirv_lib", Level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;
}

// Level names are read without regard to case, blanks around words and around `=` are dropped, and
// an empty text means info. An entry with an unknown level is left out as a whole, so its target
// takes the default, here warn.
TEST(LogFilter, DefaultsAndBadWords) {
    EXPECT_EQ(Filter::parse("").default_level, Level::info);
    EXPECT_EQ(Filter::parse("DEBUG").default_level, Level::debug);
    EXPECT_EQ(Filter::parse("off").default_level, Level::off);
    const auto f = Filter::parse(" warn , qirv_lib::api = loud , qirvvpnd ");
    EXPECT_EQ(f.default_level, Level::warn);
    EXPECT_EQ(f.level_for("qirv_lib::api"), Level::warn);  // unknown level ignored
    EXPECT_EQ(f.level_for("qirvvpnd"), Level::trace);      // bare target: everything
}

TEST(LogStyle, Parses) {
    EXPECT_EQ(parse_style("always"), Style::always);
    EXPECT_EQ(parse_style("never"), Style::never);
    EXPECT_EQ(parse_style("auto"), Style::automatic);
    // An unknown word falls back to automatic and is not an error.
    EXPECT_EQ(parse_style("bogus"), Style::automatic);
}

// The named target passes debug while the other stays at the default, info. Level names are padded
// to five characters, hence the two blanks after WARN in the expected text.
TEST(Log, WritesRecordWithLevelAndTarget) {
    init(Filter::parse("info,qirv_lib::api=debug"), Style::never);
    const Target api{"qirv_lib::api"};
    const Target daemon{"qirvvpnd"};
    EXPECT_TRUE(api.enabled(Level::debug));
    EXPECT_FALSE(daemon.enabled(Level::debug));
    ::testing::internal::CaptureStderr();
    api.debug("reply {}", 200);
    daemon.debug("hidden");
    daemon.warn("kept");
    const auto out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DEBUG qirv_lib::api: reply 200"), std::string::npos) << out;
    EXPECT_NE(out.find("WARN  qirvvpnd: kept"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    // The settings outlive the test, so the default filter goes back in for whatever runs next in
    // this process.
    init(Filter{}, Style::never);
}

// spdlog ends a record as the system does: CR LF on Windows.
#ifdef _WIN32
const std::string EOL = "\r\n";
#else
const std::string EOL = "\n";
#endif

// Binary mode keeps CR LF as it was written, which the comparisons with EOL need on Windows. A
// file that can't be opened gives an empty text, and the checks that look for a record then fail.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(LogFile, RecordsGoToTheFileInTheirLayoutUnderTheSameFilterAndStderrGetsNone) {
    qirv::testing::TempDir dir{"qirv-log-"};
    const auto path = dir.path() / "program.log";
    // Colour is forced on here to show that a file gets none even then.
    init(Filter::parse("info,qirv_lib::api=debug"), Style::always);
    ASSERT_TRUE(to_file({path}));
    const Target api{"qirv_lib::api"};
    const Target daemon{"qirvvpnd"};
    ::testing::internal::CaptureStderr();
    api.debug("reply {}", 200);
    daemon.debug("hidden");
    daemon.warn("kept");
    const auto on_stderr = ::testing::internal::GetCapturedStderr();
    // Written through: readable at once, as a crash would leave it.
    const auto text = file_text(path);
    // The text was read before this call, so the records must have reached the file without help
    // from a later init.
    init(Filter{}, Style::never);
    EXPECT_EQ(on_stderr, "");
    // The search text runs from the blank after the time to the line end, so anything extra
    // between them or after the message fails the test.
    EXPECT_NE(text.find(" DEBUG qirv_lib::api: reply 200" + EOL), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN  qirvvpnd: kept" + EOL), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour in a file: " << text;
    // Each record begins with its UTC time: 2026-12-18T08:30:32.123Z.
    ASSERT_GE(text.size(), 25u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], 'T');
    EXPECT_EQ(text[23], 'Z');
}

// A thousand records of about 140 bytes come to some 140 KB, against room for three files of 4096
// bytes, so the log rolls over many times. What remains is the current file and the `kept` older
// ones.
TEST(LogFile, AFileKeepsItsRecordsAcrossRunsAndNeverGrowsPastItsBound) {
    qirv::testing::TempDir dir{"qirv-log-"};
    const auto path = dir.path() / "program.log";
    {
        std::ofstream earlier(path, std::ios::binary);
        earlier << "an earlier run's record\n";
    }
    constexpr std::size_t max_bytes = 4096;
    constexpr std::size_t kept = 2;
    init(Filter::parse("info"), Style::never);
    ASSERT_TRUE(to_file({path, max_bytes, kept}));
    // Checked before the new records are written, since the rolling over would push this line out.
    // Finding it shows that opening appends and does not truncate.
    EXPECT_NE(file_text(path).find("an earlier run's record"), std::string::npos);
    const Target t{"qirvvpnd"};
    const std::string line(100, 'x');
    for (int i = 0; i < 1000; ++i) t.info("{} {}", i, line);
    init(Filter{}, Style::never);

    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        EXPECT_LE(std::filesystem::file_size(e.path()), max_bytes) << e.path();
    }
    // The folder was made for this test and holds nothing but the logs, so counting its entries
    // counts the files: 2 kept and the current one make 3.
    EXPECT_EQ(files, kept + 1);
    EXPECT_NE(file_text(path).find("999 x"), std::string::npos) << "the newest record is in the file itself";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "program.1.log"));
}

TEST(LogFile, AFileThatCannotBeOpenedIsAnErrorAndRecordsStayOnStandardError) {
    qirv::testing::TempDir dir{"qirv-log-"};
    init(Filter::parse("info"), Style::never);
    // A folder where the file should be.
    EXPECT_FALSE(to_file({dir.path()}));
    // A bound of 0 bytes is refused as well. After both failures the record below must still come
    // out on standard error.
    EXPECT_FALSE(to_file({dir.path() / "a.log", 0}));
    ::testing::internal::CaptureStderr();
    Target{"qirvvpnd"}.info("still here");
    const auto out = ::testing::internal::GetCapturedStderr();
    init(Filter{}, Style::never);
    EXPECT_NE(out.find("qirvvpnd: still here"), std::string::npos) << out;
}

}  // namespace
}  // namespace qirv::log

namespace qirv::log {
namespace {

using namespace std::chrono_literals;

// The arguments are the interval, the lines allowed at once, the number of owners remembered and
// the clock. take() gives nothing for a line to hold back, else how many of that owner's lines
// were held since the last one let out. The steps share one pace and build on each other, so their
// order matters.
TEST(LinePace, OneLineASecondPerOwnerTellingHowManyWereHeldBack) {
    // The clock function refers to this variable, so it must outlive both paces below. It starts
    // at the clock's zero and grows only through the steps.
    LinePace::Clock::time_point now{};
    LinePace pace(1s, 1, 2, [&] { return now; });
    struct Step {
        const char* what;
        LinePace::Clock::duration pass;
        std::uint64_t owner;
        std::optional<std::size_t> out;  // none: held back
    };
    // Owner 1 writes at 0 ms, is held twice, and gets out at 1000 ms with a count of 2. Owners 1
    // and 2 then fill the memory, with last lines at 1000 and 999 ms, so owner 3 passes without
    // being noted. At 2000 ms both are past their second; owner 3 takes their room and is held on
    // its next line.
    const Step steps[] = {
        {"the first line goes out", 0s, 1, 0},
        {"the next within the second is held", 0s, 1, std::nullopt},
        {"and the next", 999ms, 1, std::nullopt},
        {"another owner's goes out", 0s, 2, 0},
        {"after the second, with the count", 1ms, 1, 2},
        {"a third owner beyond the memory, the others within their second: out, unkept", 0s, 3, 0},
        {"so its next goes out too", 0s, 3, 0},
        {"once the others' second is over, their room is given", 1s, 3, 0},
        {"and it is paced", 0s, 3, std::nullopt},
        {"a forgotten owner starts anew", 0s, 1, 0},
    };
    for (const auto& s : steps) {
        now += s.pass;
        EXPECT_EQ(pace.take(s.owner), s.out) << s.what;
    }
    // A burst: three at once, then one a second.
    LinePace burst(1s, 3, 2, [&] { return now; });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(burst.take(1), 0u) << i;
    EXPECT_EQ(burst.take(1), std::nullopt);
    now += 1s;
    // A second gives back one line, not the whole burst of three, so the next take at the same
    // moment is held again.
    EXPECT_EQ(burst.take(1), 1u);
    EXPECT_EQ(burst.take(1), std::nullopt);
    // With nothing held back the suffix is empty, so it can be added to any line without a check.
    EXPECT_EQ(held_back(0), "");
    EXPECT_EQ(held_back(68), " (68 more since the last such line)");
}

}  // namespace
}  // namespace qirv::log

namespace qirv::log {
namespace {

using namespace std::chrono_literals;

// Each request draws on its account's pace once, at its first line that
// would be told; its later lines follow that draw, whatever their level.
TEST(RequestLines, ARequestDrawsOnceAtItsFirstToldLineAndKeepsTheAnswer) {
    LinePace::Clock::time_point now{};
    AccountLines accounts("qirvvpnd", 2, 1s, [&] { return now; });
    struct Step {
        const char* what;
        LinePace::Clock::duration pass;
        std::uint64_t account;
        Level asked;
        Level out;
        bool untold;
    };
    const Step steps[] = {
        {"a request that writes only debug draws nothing", 0s, 1, Level::debug, Level::debug, false},
        {"the first told request", 0s, 1, Level::info, Level::info, false},
        {"the second, the burst's last", 0s, 1, Level::warn, Level::warn, false},
        {"the third: its line at debug", 0s, 1, Level::error, Level::debug, true},
        {"another account is not held back", 0s, 2, Level::info, Level::info, false},
        {"a second later the account is told again", 1s, 1, Level::info, Level::info, false},
    };
    for (const auto& s : steps) {
        now += s.pass;
        // Each step makes a new request, since a request that has drawn keeps its answer.
        auto request = accounts.request(s.account, "account " + std::to_string(s.account));
        EXPECT_EQ(request->at(s.asked, "qirvvpnd"), s.out) << s.what;
        // Every later line of the request follows the first draw.
        const Level later = s.asked == Level::debug ? Level::debug : s.out;
        // Asking again must not draw a second time: the told warn request has taken the last of
        // the burst, and a new draw would turn its second line to debug.
        EXPECT_EQ(request->at(s.asked, "qirvvpnd"), later) << s.what << ", a second line";
        EXPECT_EQ(request->untold(), s.untold) << s.what;
    }
}

// Only lines someone can read draw on the pace: under a filter at warn an
// info line draws nothing. The count of untold requests passes the filter:
// at info where info is read, else at the level of the line it comes with.
TEST(RequestLines, OnlyLinesTheFilterLetsThroughDrawAndTheCountPassesIt) {
    struct Case {
        const char* filter;
        Level told;             // the level of each request's line
        const char* note_flag;  // how the count's line starts
    };
    const Case cases[] = {
        {"info", Level::warn, "INFO  qirvvpnd: 2 request(s)"},
        {"warn", Level::warn, "WARN  qirvvpnd: 2 request(s)"},
        {"error", Level::error, "ERROR qirvvpnd: 2 request(s)"},
        {"info,qirvvpnd=warn", Level::error, "WARN  qirvvpnd: 2 request(s)"},
    };
    for (const auto& c : cases) {
        init(Filter::parse(c.filter), Style::never);
        LinePace::Clock::time_point now{};
        AccountLines accounts("qirvvpnd", 1, 1s, [&] { return now; });
        // Lines the filter drops draw nothing, however many.
        if (!enabled(Level::info, "qirv_lib::vpn")) {
            for (int i = 0; i < 3; ++i) {
                auto dropped = accounts.request(7, "account 7");
                EXPECT_EQ(dropped->at(Level::info, "qirv_lib::vpn"), Level::info) << c.filter;
                EXPECT_FALSE(dropped->untold()) << c.filter;
            }
        }
        EXPECT_EQ(accounts.request(7, "account 7")->at(c.told, "qirv_lib::vpn"), c.told) << c.filter;
        EXPECT_EQ(accounts.request(7, "account 7")->at(c.told, "qirv_lib::vpn"), Level::debug) << c.filter;
        EXPECT_EQ(accounts.request(7, "account 7")->at(c.told, "qirv_lib::vpn"), Level::debug) << c.filter;
        now += 1s;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(accounts.request(7, "account 7")->at(c.told, "qirv_lib::vpn"), c.told) << c.filter;
        const auto out = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(c.note_flag), std::string::npos) << c.filter << ": " << out;
    }
    init(Filter{}, Style::never);
}

// Lines written with a request in scope take its level; the request in
// scope before comes back after.
TEST(RequestLines, TheScopeTiesLinesToTheRequestAndRestoresTheOneBefore) {
    LinePace::Clock::time_point now{};
    AccountLines accounts("qirvvpnd", 1, 1s, [&] { return now; });
    auto told = accounts.request(7, "account 7");
    auto untold = accounts.request(7, "account 7");
    EXPECT_EQ(told->at(Level::info, "qirvvpnd"), Level::info);
    EXPECT_EQ(told_at(Level::warn, "qirvvpnd"), Level::warn) << "no request in scope";
    {
        RequestScope outer(untold.get());
        EXPECT_EQ(current_request(), untold.get());
        EXPECT_EQ(told_at(Level::warn, "qirvvpnd"), Level::debug);
        {
            RequestScope inner(told.get());
            // The burst is long spent, but this request keeps the answer from its info line, so
            // the warn line goes out unchanged.
            EXPECT_EQ(told_at(Level::warn, "qirvvpnd"), Level::warn);
        }
        EXPECT_EQ(current_request(), untold.get());
    }
    EXPECT_EQ(current_request(), nullptr);
}

}  // namespace
}  // namespace qirv::log
