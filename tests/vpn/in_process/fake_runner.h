#pragma once
// A process runner that records every command line and answers from a table
// of canned outputs, for the command sequences of routing and DNS.

#include "platform/process.h"
#include "text/ascii.h"
#include "vpn/in_process/system/system_command.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qirv::vpn::in_process::testing {

class FakeRunner final : public platform::ProcessRunner {
public:
    // Answer for the command lines that begin with `prefix` (the longest wins).
    void answer(std::string prefix, platform::ProcessOutput output) { answers_[std::move(prefix)] = std::move(output); }
    void fail(std::string prefix, std::string error) { errors_[std::move(prefix)] = std::move(error); }
    // Answer for a command whose standard input holds `text`, before any
    // answer by its command line.
    void answer_input(std::string text, platform::ProcessOutput output) {
        input_answers_[std::move(text)] = std::move(output);
    }

    Result<platform::ProcessOutput> run(const platform::ProcessCommand& command) override {
        const std::string line = platform::command_line_text(command);
        std::lock_guard lock(mu_);
        trace->push_back(line);
        // What a batch reads from its standard input, a line each.
        if (command.stdin_text)
            for (auto l : text::split_lines(*command.stdin_text))
                if (!l.empty()) trace->push_back("< " + std::string(l));
        programs.push_back(command.program.string());
        for (const auto& [text, o] : input_answers_)
            if (command.stdin_text && command.stdin_text->find(text) != std::string::npos) return o;
        std::size_t best = 0;
        const std::string* error = nullptr;
        for (const auto& [prefix, e] : errors_)
            if (line.rfind(prefix, 0) == 0 && prefix.size() >= best) {
                best = prefix.size();
                error = &e;
            }
        const platform::ProcessOutput* out = nullptr;
        for (const auto& [prefix, o] : answers_)
            if (line.rfind(prefix, 0) == 0 && prefix.size() >= best) {
                best = prefix.size();
                out = &o;
                error = nullptr;
            }
        if (error) return err(*error);
        return out ? *out : platform::ProcessOutput{};
    }

    // Shared with the test's sleep step so that pauses show in order.
    std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> programs;

    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(*trace, {});
    }

private:
    std::mutex mu_;
    std::map<std::string, platform::ProcessOutput> answers_;
    std::map<std::string, std::string> errors_;
    std::map<std::string, platform::ProcessOutput> input_answers_;
};

inline platform::ProcessOutput output(std::string out, std::uint32_t code = 0, std::string err = {}) {
    platform::ProcessOutput o;
    o.stdout_bytes = std::move(out);
    o.exit_code = code;
    o.stderr_bytes = std::move(err);
    return o;
}

// Steps over the fake: programs live in a fixed directory, a pause is recorded.
inline SystemAccess fake_steps(const std::shared_ptr<FakeRunner>& runner, std::string dir = "C:\\Windows\\System32\\",
                              std::string ext = ".exe") {
    auto trace = runner->trace;
    return SystemAccess{runner,
                       [dir, ext](std::string_view name) -> Result<std::filesystem::path> {
                           return std::filesystem::path(dir + std::string(name) + ext);
                       },
                       [trace](std::chrono::milliseconds d) { trace->push_back("sleep " + std::to_string(d.count())); }};
}

}  // namespace qirv::vpn::in_process::testing
