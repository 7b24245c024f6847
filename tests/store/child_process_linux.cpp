/*
 * Starts the running test program again through /proc/self/exe with posix_spawn and collects its
 * exit code with waitpid. The constructor builds the argument and environment arrays and keeps the
 * pid; wait() reaps the child once and afterwards returns the stored code. The destructor calls it
 * too, so no zombie is left behind.
 */
#include "store/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qirv::store::test {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& env_name,
                           const std::string& env_value) {
    std::vector<std::string> argv_text{"/proc/self/exe"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer into argv_text, which must not change until posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string extra = env_name + "=" + env_value;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(extra.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    started_ = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) == 0;
    handle_ = pid;
}

int ChildProcess::wait() {
    if (!started_ || waited_) return exit_code_;
    waited_ = true;
    int status = 0;
    if (::waitpid(static_cast<pid_t>(handle_), &status, 0) == static_cast<pid_t>(handle_) && WIFEXITED(status))
        exit_code_ = WEXITSTATUS(status);
    return exit_code_;
}

ChildProcess::~ChildProcess() { wait(); }

}  // namespace qirv::store::test
