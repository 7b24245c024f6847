/*
 * Builds the command line by quoting the program, then appending each argument in a form the
 * receiving runtime splits back unchanged.
 */
#include "platform/process_quote.h"

namespace qirv::platform {

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    for (std::size_t i = 0;;) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled so that the closing quote stays a quote.
            out.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            // One backslash before a quote gives 1 * 2 + 1 = 3: two read back as one, the third
            // escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            // Backslashes not followed by a quote are literal, so doubling them would change the
            // argument.
            out.append(backslashes, '\\');
            out += arg[i];
        }
        ++i;
    }
    out += '"';
    return out;
}

Result<std::string> windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    if (program.find('"') != std::string_view::npos) return err("the program path holds a double quote");
    if (program.find('\0') != std::string_view::npos) return err("the program path holds a NUL byte");
    std::string line = "\"" + std::string(program) + "\"";
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos) return err("an argument holds a NUL byte");
        line += ' ';
        line += quote_windows_argument(a);
    }
    return line;
}

}  // namespace qirv::platform
