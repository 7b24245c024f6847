/*
 * Picks the Linux temporary folder; an empty TMPDIR counts as unset, giving /tmp.
 */
#include "vpn/in_process/child_program.h"

#include "platform/env.h"

namespace qirv::vpn::in_process {

std::filesystem::path temp_folder() {
    if (auto v = platform::env_unicode("TMPDIR"); v && !v->empty()) return *v;
    return "/tmp";
}

}  // namespace qirv::vpn::in_process
