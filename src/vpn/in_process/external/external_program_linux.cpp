/*
 * Supplies the two Linux answers needed to start a program: its one possible path, given back
 * without looking whether it exists, and an environment made of constants plus the temporary
 * folder.
 */
#include "vpn/in_process/external/external_program.h"

namespace qirv::vpn::in_process {

std::vector<std::filesystem::path> program_candidates(const ChildProgram& program) {
    return {std::filesystem::path("/usr/sbin") / std::string(program.image_name)};
}

std::vector<std::pair<std::string, std::string>> program_environment(
    const std::optional<std::filesystem::path>& temp) {
    std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    if (temp) env.emplace_back("TMPDIR", path_text(*temp));
    return env;
}

}  // namespace qirv::vpn::in_process
