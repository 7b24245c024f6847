#include "vpn/in_process/system_command.h"

#include "text/utf8.h"


namespace qirv::vpn::in_process {

Result<platform::ProcessOutput> run_system_command(const SystemSteps& steps, const log::Target& log,
                                                   std::string_view tag, std::string_view name,
                                                   std::vector<std::string> args,
                                                   std::optional<std::string> input) {
    platform::ProcessCommand command;
    command.args = std::move(args);
    command.stdin_text = std::move(input);
    auto path = steps.program(name);
    if (!path) {
        log.warn("{}failed to start `{}`: {}", tag, name, path.error().message);
        return std::move(path).error();
    }
    command.program = std::move(path).value();
    auto out = steps.runner->run(command);
    if (!out) {
        log.warn("{}{}", tag, out.error().message);
        return out;
    }
    exited_ok(log, tag, name, command.args, *out);
    return out;
}

bool succeeded(const Result<platform::ProcessOutput>& r) { return r && r->exit_code == 0; }

bool exited_ok(const log::Target& log, std::string_view tag, std::string_view name,
               const std::vector<std::string>& args, const platform::ProcessOutput& out) {
    if (out.exit_code == 0) return true;
    std::string joined;
    for (const auto& a : args) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    log.warn("{}`{} {}` exited {}: {}", tag, name, joined, platform::exit_status_text(out.exit_code),
             text::trim_white_space(text::to_utf8_lossy(out.stderr_bytes)));
    return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace qirv::vpn::in_process
