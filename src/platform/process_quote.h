#pragma once
// The Windows command line of a child process. Windows hands a program one
// string; the Microsoft C runtime (and CommandLineToArgvW) splits it back into
// arguments by its own rules of quotes and backslashes, so each argument is
// quoted to come out exactly as given. Pure, so it is tested on Linux.

#include "core/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace qirv::platform {

// One argument as the C runtime reads it back: unchanged when it holds no
// blank, tab, line feed, vertical tab or double quote and is not empty;
// otherwise in double quotes, with a quote escaped by a backslash and the
// backslashes before a quote (or before the closing quote) doubled.
std::string quote_windows_argument(std::string_view arg);

// The whole command line: the program path in double quotes (the runtime
// reads the first word without escapes), then each argument quoted as above,
// separated by single blanks. Refused when the program path holds a double
// quote or anything holds a NUL, which no command line can carry.
Result<std::string> windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace qirv::platform
