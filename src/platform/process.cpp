#include "platform/process.h"

#include <cstdio>

namespace qirv::platform {

std::string exit_status_text(std::uint32_t exit_code) {
    // Codes with the top bit set are Windows status values (0xc0000005 is an
    // access violation) and read best in hex.
    if (exit_code & 0x80000000u) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(exit_code));
        return std::string("exit code: ") + buf;
    }
    return "exit code: " + std::to_string(exit_code);
}

std::string command_line_text(const ProcessCommand& command) {
    // Split by hand: a Windows path must read the same when a test on Linux
    // builds the text.
    std::string program = command.program.string();
    if (auto slash = program.find_last_of("/\\"); slash != std::string::npos) program.erase(0, slash + 1);
    if (program.size() > 4) {
        std::string ext = program.substr(program.size() - 4);
        for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (ext == ".exe") program.resize(program.size() - 4);
    }
    std::string text = std::move(program);
    for (const std::string& arg : command.args) text.append(" ").append(arg);
    return text;
}

}  // namespace qirv::platform
