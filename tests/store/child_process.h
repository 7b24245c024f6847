#pragma once
// This test program started again as a second process, with extra
// arguments and one extra environment variable.

#include <cstdint>
#include <string>
#include <vector>

namespace qirv::store::test {

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, const std::string& env_name, const std::string& env_value);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // waits for it

    bool started() const { return started_; }
    // Its exit code; -1 when it never started or did not end normally.
    int wait();

private:
    bool started_ = false;
    bool waited_ = false;
    int exit_code_ = -1;
    std::intptr_t handle_ = 0;  // pid or process HANDLE
};

}  // namespace qirv::store::test
