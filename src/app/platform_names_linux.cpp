/*
 * Names the platform; uname is asked once, and the static string keeps the returned view valid.
 */
#include "app/router.h"

#include <sys/utsname.h>

#include <string>

namespace qirv::app {

std::string_view current_os_name() { return "linux"; }

std::string_view current_arch_name() {
    static const std::string machine = [] {
        utsname u{};
        if (uname(&u) != 0) return std::string("unknown");
        return std::string(u.machine);
    }();
    return machine;
}

}  // namespace qirv::app
