#pragma once
// The portable half of icon extraction: the icon's two bitmaps, as Windows
// describes and hands them over, become a one-entry ICO image in memory; that
// image is decoded to RGBA and written as PNG.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::app_icons {

struct IconError {
    enum class Kind { WinError, ImageError };
    std::string message;
    Kind kind = Kind::WinError;

    // "(message, (Error type: WinError)": the first parenthesis stays open.
    std::string display() const;
};

// The fields of a BITMAP description that the ICO image needs.
struct BitmapDesc {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t width_bytes = 0;  // row length as Windows stores it
    std::uint16_t planes = 0;
    std::uint16_t bits_pixel = 0;
};

// The largest icon side accepted; the shell's largest icons are 256 pixels.
inline constexpr std::int32_t MAX_ICON_SIDE = 1024;

// Refuses descriptions that would size the image wrongly: a failed
// description, a side that is zero, negative (a top-down bitmap) or too large,
// a row length that cannot hold the row, and an icon without a colour bitmap.
// Nothing is allocated before this has passed.
struct IconBitmaps {
    bool has_color = false;
    bool color_described = false;
    BitmapDesc color;
    bool mask_described = false;
    BitmapDesc mask;
};
bool check_icon_bitmaps(const IconBitmaps& bitmaps, IconError& error);

// The row length rounded up to a multiple of 4, and rows × that.
std::size_t padded_row_length(const BitmapDesc& b);
std::size_t image_size(const BitmapDesc& b);

// The ICO image: the 62-byte head, then the colour rows and the mask rows,
// each last row first and padded to a multiple of 4. `color_bits` and
// `mask_bits` are the bitmaps' pixels as GetBitmapBits gives them, top row
// first, rows of `width_bytes`; missing bytes read as zero.
std::vector<std::uint8_t> build_ico(const BitmapDesc& color, std::span<const std::uint8_t> color_bits,
                                    const BitmapDesc& mask, std::span<const std::uint8_t> mask_bits);

// Copies `rows` rows of `row_length` bytes from `source` into `dest` last row
// first, each followed by zero bytes up to a multiple of 4.
void copy_rows_reversed(std::span<std::uint8_t> dest, std::span<const std::uint8_t> source, std::size_t rows,
                        std::size_t row_length);

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // rows top first, 4 bytes a pixel
};

// An ICO image's first entry (a bitmap entry of 24 or 32 bits per pixel) as
// RGBA; an error text otherwise.
bool decode_ico(std::span<const std::uint8_t> ico, RgbaImage& out, std::string& error);

// PNG bytes of an RGBA image.
bool encode_png(const RgbaImage& image, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace qirv::app_icons
