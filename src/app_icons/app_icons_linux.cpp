#include "app_icons/app_icons.h"

namespace qirv::app_icons {

// The shell's icons are a Windows facility; there is nothing to extract here.
IconPng icon_png_for_path(std::string, std::int32_t) {
    return IconPng{{}, IconError{"application icons are only available on Windows", IconError::Kind::WinError}};
}

}  // namespace qirv::app_icons
