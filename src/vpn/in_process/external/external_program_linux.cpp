#include "vpn/in_process/external/external_program.h"

namespace qirv::vpn::in_process {

std::vector<std::filesystem::path> program_candidates(const ChildProgram& program) {
    return {std::filesystem::path("/usr/sbin") / std::string(program.image_name)};
}

}  // namespace qirv::vpn::in_process
