#include "daemon/daemon_main.h"

#include "text/utf8.h"


namespace qirv::daemon {

std::vector<std::optional<std::string>> program_arguments(int argc, char** argv) {
    std::vector<std::optional<std::string>> out;
    for (int i = 0; i < argc; ++i) {
        std::string a(argv[i]);
        if (text::is_valid_utf8(a))
            out.emplace_back(std::move(a));
        else
            out.emplace_back(std::nullopt);
    }
    return out;
}

// Linux: records stay on standard error (journald takes it from a unit).
void log_to_state_folder(bool) {}

Result<Dispatch> run_service_dispatcher(const DaemonParts&) {
    // No service control manager here.
    return Dispatch::not_a_service;
}

}  // namespace qirv::daemon
