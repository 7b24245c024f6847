#pragma once
// Module app_icons: the icons of programs and files as PNG bytes (Shell and
// GDI on Windows; an error on Linux). Only core, platform and the OS, with
// stb_image_write for PNG; it knows nothing of the commands that show them.
//
// The icon that Windows shows for a program or file, as PNG bytes.

#include "app_icons/icon_image.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qirv::app_icons {

struct IconPng {
    std::vector<std::uint8_t> png;
    std::optional<IconError> error;
};

// The system's small icon for sizes up to 16 (negative ones too), else the large one.
inline bool wants_small_icon(std::int32_t size) { return size <= 16; }

inline constexpr std::string_view SHELL32_PATH = "C:\\Windows\\system32\\SHELL32.dll";

// Where the icon comes from. `extract` asks a file for its first icon,
// `shell` asks the shell for the icon of a file name; both yield 0 for none.
struct IconSources {
    std::function<std::uintptr_t(const std::string& path, bool small)> extract;
    std::function<std::uintptr_t(const std::string& path, bool small)> shell;
};

// The executable's own icon, else the generic one of its file type, else the
// first icon of SHELL32.dll; other files get the shell's icon for their name.
// The result may be none.
std::uintptr_t choose_icon(const std::string& path, std::int32_t size, const IconSources& sources);

// PNG bytes of the icon for `path` (UTF-8). Runs on a blocking thread.
IconPng icon_png_for_path(std::string path, std::int32_t size);

}  // namespace qirv::app_icons
