/*
 * Sets logging to info level with Style::never, has GoogleTest capture standard error from
 * construction on, and turns the captured text into one "LEVEL message" string per record.
 */
#pragma once
// Captures the log records a block writes to standard error.

#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qirv::vpn::in_process::testing {

class LogCapture {
public:
    LogCapture() {
        log::init(log::Filter::parse("info"), log::Style::never);
        ::testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!taken_) (void)::testing::internal::GetCapturedStderr();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages written so far (text after "target: "), ends capturing.
    std::vector<std::string> messages() {
        // GoogleTest hands the captured text over once, so the first call keeps it and later calls
        // parse the same text again.
        if (!taken_) {
            text_ = ::testing::internal::GetCapturedStderr();
            taken_ = true;
        }
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < text_.size()) {
            std::size_t end = text_.find('\n', pos);
            if (end == std::string::npos) end = text_.size();
            std::string line = text_.substr(pos, end - pos);
            pos = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // "<time> LEVEL target: message"
            auto sep = line.find(": ");
            // The level is five characters at offset 25; a line of 30 characters or fewer gets an
            // empty one. A line without ": " is dropped.
            std::string level = line.size() > 30 ? line.substr(25, 5) : "";
            if (sep != std::string::npos) out.push_back(level + " " + line.substr(sep + 2));
        }
        return out;
    }

private:
    bool taken_ = false;
    std::string text_;
};

}  // namespace qirv::vpn::in_process::testing
