/*
 * Picks an icon handle through the two sources it is given, moving to the next fallback whenever
 * one yields 0; it makes no system call itself.
 */
#include "app_icons/app_icons.h"

#include "text/ascii.h"

namespace qirv::app_icons {

std::uintptr_t choose_icon(const std::string& path, std::int32_t size, const IconSources& sources) {
    const bool small = wants_small_icon(size);
    const std::string lower = text::ascii_lower(path);
    std::uintptr_t icon = 0;
    if (lower.ends_with(".exe")) {
        icon = sources.extract(path, small);
        if (icon == 0) {
            auto at = path.find(".exe");
            // Passing only the suffix makes the shell answer for the file type.
            icon = at != std::string::npos ? sources.shell(path.substr(at), small)
                                           : sources.extract(std::string(SHELL32_PATH), small);
        }
    } else {
        icon = sources.shell(path, small);
    }
    if (icon == 0) icon = sources.extract(std::string(SHELL32_PATH), small);
    return icon;
}

}  // namespace qirv::app_icons
