#include "app/router.h"

namespace qirv::app {

// The Windows build targets x86-64 only.
std::string_view current_os_name() { return "windows"; }
std::string_view current_arch_name() { return "x86_64"; }

}  // namespace qirv::app
