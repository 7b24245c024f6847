/*
 * Runs a system program by name and logs what goes wrong. An error result means the program could
 * not be located or run; one that ran but exited non-zero still yields its output, so callers need
 * succeeded() to tell the two apart from success.
 */
#include "vpn/in_process/system/system_command.h"

#include "text/utf8.h"

namespace qirv::vpn::in_process {

Result<platform::ProcessOutput> run_system_command(const SystemAccess& access, const log::Target& log,
                                                   std::string_view tag, std::string_view name,
                                                   std::vector<std::string> args,
                                                   std::optional<std::string> input) {
    platform::ProcessCommand command;
    command.args = std::move(args);
    command.stdin_text = std::move(input);
    auto path = access.program(name);
    if (!path) {
        log.warn("{}failed to start `{}`: {}", tag, name, path.error().message);
        return std::move(path).error();
    }
    command.program = std::move(path).value();
    auto out = access.runner->run(command);
    if (!out) {
        log.warn("{}{}", tag, out.error().message);
        return out;
    }
    // Called for its warning alone, as the exit code stays in the output. It reads command.args
    // because args was moved from above.
    exited_ok(log, tag, name, command.args, *out);
    return out;
}

// The result is tested first, so the exit code is read only when there is output.
bool succeeded(const Result<platform::ProcessOutput>& r) { return r && r->exit_code == 0; }

bool exited_ok(const log::Target& log, std::string_view tag, std::string_view name,
               const std::vector<std::string>& args, const platform::ProcessOutput& out) {
    if (out.exit_code == 0) return true;
    // Arguments are joined unquoted, so one containing a space looks like two in the log.
    std::string joined;
    for (const auto& a : args) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    log.warn("{}`{} {}` exited {}: {}", tag, name, joined, platform::exit_status_text(out.exit_code),
             text::trim_white_space(text::to_utf8_lossy(out.stderr_bytes)));
    return false;
}

}  // namespace qirv::vpn::in_process
