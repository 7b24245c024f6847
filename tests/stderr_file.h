#pragma once
// Standard error sent to a file while this lives, readable as it grows: a
// test waits for the line it expects instead of for a while.

#include "hang_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qirv::testing {

class StderrFile {
public:
    explicit StderrFile(std::filesystem::path path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    StderrFile(const StderrFile&) = delete;
    StderrFile& operator=(const StderrFile&) = delete;

    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Whether `line` has been written (false when not within HANG_GUARD).
    bool shows(std::string_view line) const {
        return eventually([&] { return text().find(line) != std::string::npos; });
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace qirv::testing
