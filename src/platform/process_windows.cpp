// Placeholder until the Windows process runner lands: programs cannot be
// started yet, and every run says so.

#include "platform/process.h"

namespace qirv::platform {
namespace {

class UnavailableRunner final : public ProcessRunner {
public:
    Result<ProcessOutput> run(const ProcessCommand& command) override {
        return err("failed to start `" + command.program.filename().string() +
                   "`: the Windows process runner is not part of this build yet");
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() { return std::make_shared<UnavailableRunner>(); }

}  // namespace qirv::platform
