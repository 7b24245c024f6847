/*
 * Turns a path into PNG bytes: choose_icon selects an icon through the two Win32 sources defined
 * here, its colour and mask bitmaps are read out and packed as an ICO image in memory, and that is
 * decoded to RGBA and encoded as PNG.
 */
#include "app_icons/app_icons.h"

#include "platform/utf16.h"
#include "platform/win32.h"

#include <windows.h>
#include <shellapi.h>

#include <thread>

namespace qirv::app_icons {
namespace {

constexpr std::uintptr_t NO_ICON_ALL_ONES = ~std::uintptr_t{0};

bool is_icon(std::uintptr_t h) { return h != 0 && h != NO_ICON_ALL_ONES; }

// Asks for one icon at index 0 and passes null for the size not wanted. The handle stays null, and
// the result 0, if the file has none.
std::uintptr_t extract_file_icon(const std::string& path, bool small) {
    std::wstring wide = platform::to_utf16(path);
    HICON icon = nullptr;
    if (small)
        ExtractIconExW(wide.c_str(), 0, nullptr, &icon, 1);
    else
        ExtractIconExW(wide.c_str(), 0, &icon, nullptr, 1);
    return reinterpret_cast<std::uintptr_t>(icon);
}

std::uintptr_t shell_file_icon(const std::string& path, bool small) {
    std::wstring wide = platform::to_utf16(path);
    SHFILEINFOW info;
    ZeroMemory(&info, sizeof info);
    // SHGFI_USEFILEATTRIBUTES makes the shell go by the name without opening the file, so a bare
    // suffix or a missing file still gets an icon.
    UINT flags = SHGFI_ICON | SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES | (small ? SHGFI_SMALLICON : 0);
    // Each failed attempt is followed by a 30 ms pause, so a complete failure blocks the thread
    // for at least 90 ms.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (SHGetFileInfoW(wide.c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info, flags) != 0 &&
            is_icon(reinterpret_cast<std::uintptr_t>(info.hIcon)))
            return reinterpret_cast<std::uintptr_t>(info.hIcon);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return 0;
}

// A failure to release leaves nothing to do.
using Icon = platform::UniqueHandle<HICON, &DestroyIcon>;
using Bitmap = platform::UniqueHandle<HBITMAP, &DeleteObject>;

BitmapDesc to_desc(const BITMAP& b) {
    return BitmapDesc{b.bmWidth, b.bmHeight, b.bmWidthBytes, b.bmPlanes, b.bmBitsPixel};
}

std::vector<std::uint8_t> bitmap_bits(HBITMAP bitmap, std::size_t count) {
    std::vector<std::uint8_t> bits(count, 0);
    GetBitmapBits(bitmap, static_cast<LONG>(count), bits.data());
    return bits;
}

}  // namespace

IconPng icon_png_for_path(std::string path, std::int32_t size) {
    IconSources sources{
        [](const std::string& p, bool small) {
            auto h = extract_file_icon(p, small);
            // choose_icon recognises only 0 as no icon, so the all-ones value has to be mapped to
            // it or the fallbacks would be skipped.
            return is_icon(h) ? h : 0;
        },
        shell_file_icon,
    };
    // Owns the chosen icon on every return path below. If no source had one, the handle is null
    // and GetIconInfo reports the failure.
    const Icon icon(reinterpret_cast<HICON>(choose_icon(path, size, sources)));
    path.clear();

    ICONINFO info{};
    if (!GetIconInfo(icon.get(), &info))
        return IconPng{{}, IconError{platform::last_os_error().message, IconError::Kind::WinError}};
    // Released before the icon, the mask first.
    const Bitmap color(info.hbmColor), mask(info.hbmMask);

    IconBitmaps bitmaps;
    bitmaps.has_color = static_cast<bool>(color);
    // Zeroed so that a bitmap that is absent, as the colour one is for a monochrome icon, is
    // described by zeros.
    BITMAP c{}, m{};
    if (color) bitmaps.color_described = GetObjectW(color.get(), sizeof c, &c) == sizeof c;
    if (mask) bitmaps.mask_described = GetObjectW(mask.get(), sizeof m, &m) == sizeof m;
    bitmaps.color = to_desc(c);
    bitmaps.mask = to_desc(m);
    IconError refused;
    // Must come before the bits are read, because the buffer sizes below are computed from these
    // descriptions.
    if (!check_icon_bitmaps(bitmaps, refused)) return IconPng{{}, refused};

    auto color_bits = bitmap_bits(color.get(), image_size(bitmaps.color));
    auto mask_bits = bitmap_bits(mask.get(), image_size(bitmaps.mask));
    auto ico = build_ico(bitmaps.color, color_bits, bitmaps.mask, mask_bits);

    RgbaImage image;
    std::string problem;
    if (!decode_ico(ico, image, problem)) return IconPng{{}, IconError{problem, IconError::Kind::ImageError}};
    IconPng out;
    if (!encode_png(image, out.png, problem)) return IconPng{{}, IconError{problem, IconError::Kind::ImageError}};
    return out;
}

}  // namespace qirv::app_icons
