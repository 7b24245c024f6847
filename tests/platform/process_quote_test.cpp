/*
 * Checks Windows command line quoting from two sides: against fixed expected texts, and by a round
 * trip in which `crt_split` takes apart what `windows_command_line` built. The splitter is plain
 * string code, so no Windows call is needed. Inputs that a command line cannot carry must yield no
 * value.
 */
#include "platform/process_quote.h"

#include <gtest/gtest.h>

namespace qirv::platform {
namespace {

// The C runtime's reading of a command line's arguments after the program
// name (the rules of CommandLineToArgvW and the 2008+ C runtime), written out
// so that quoting can be checked by a round trip.
std::vector<std::string> crt_split(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) break;
        std::string arg;
        // Quoting state starts afresh for each argument, while inside one argument it may switch
        // on and off several times.
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            // What a run of backslashes means depends on the character after it, so the run is
            // counted first and written out later.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Before a quote each pair gives one backslash, and an odd one left over makes the
                // quote literal: `\\\"` reads as `\"`.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is a literal quote
                    i += 2;
                } else {
                    // A bare quote adds no character. `""` standing alone opens and closes,
                    // leaving an empty argument that is still pushed.
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.append(backslashes, '\\');
                // Tested again because the backslashes may have run up to the end of the line or
                // to a blank that ends the argument.
                if (i < line.size() && (quoted || !blank(line[i]))) arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

TEST(WindowsQuoting, ArgumentsAreQuotedOnlyWhenNeeded) {
    // In `C:\Program Files\` the space forces quotes, and the last backslash is doubled, or it
    // would escape the closing quote. `back\"quote` needs three backslashes before its quote: two
    // for the literal one, one for the quote.
    const struct {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"print", "print"},
        {"name=QirvVPN Kill Switch - LAN", "\"name=QirvVPN Kill Switch - LAN\""},
        {"", "\"\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a\\\\b", "a\\\\b"},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\\"quote", "\"back\\\\\\\"quote\""},
        {"tab\there", "\"tab\there\""},
        {"remoteip=127.0.0.1,::1", "remoteip=127.0.0.1,::1"},
        {"\\\\server\\share", "\\\\server\\share"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsQuoting, EveryArgumentReadsBackExactly) {
    const std::vector<std::string> args = {"advfirewall",
                                           "name=QirvVPN Kill Switch - Server",
                                           "",
                                           " ",
                                           "\"",
                                           "\\",
                                           "\\\\",
                                           "a\\",
                                           "a b\\",
                                           "a\\\\\"b",
                                           "\"quoted\" and \\\"escaped\\\"",
                                           "ümlaut ∆",
                                           "line\nfeed",
                                           "trailing\\\\\\"};
    auto line = windows_command_line("C:\\Windows\\System32\\netsh.exe", args);
    ASSERT_TRUE(line);
    const std::string program = "\"C:\\Windows\\System32\\netsh.exe\" ";
    ASSERT_EQ(line->substr(0, program.size()), program);
    // The program name is cut off first, because backslashes in it do not escape and `crt_split`
    // knows just the rules for arguments.
    EXPECT_EQ(crt_split(std::string_view(*line).substr(program.size())), args);
}

TEST(WindowsQuoting, RefusesWhatNoCommandLineCarries) {
    EXPECT_FALSE(windows_command_line("C:\\a\"b.exe", {}));
    // The length 10 counts the NUL: four characters before it and five after.
    EXPECT_FALSE(windows_command_line(std::string_view("C:\\a\0b.exe", 10), {}));
    EXPECT_FALSE(windows_command_line("C:\\x.exe", {std::string("a\0b", 3)}));
    // Without arguments no blank follows the closing quote.
    EXPECT_EQ(*windows_command_line("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
}

}  // namespace
}  // namespace qirv::platform
