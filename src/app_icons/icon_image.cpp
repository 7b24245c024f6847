/*
 * Turns a described pair of icon bitmaps into a one-entry ICO image in memory and decodes such an
 * image to RGBA. check_icon_bitmaps has to pass before image_size or build_ico is called, because
 * those cast and multiply the described sizes without testing them. build_ico stores rows last
 * first and decode_ico reads them back top first, so the two flips cancel out. decode_ico does not
 * rely on build_ico: it checks the header fields against the buffer itself.
 */
#include "app_icons/icon_image.h"

#include <algorithm>
#include <cstring>

namespace qirv::app_icons {
namespace {

// Writes the low 16 bits of v, low byte first on any host: 0x1234 becomes 34 12. There is no
// bounds check, so the caller sizes the buffer first.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}
// Both readers index without a bounds check, so decode_ico compares sizes before each group of
// reads. The unsigned result keeps the shift by 16 in get32 clear of signed overflow.
std::uint32_t get16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }

// Stops at the first test that fails and puts its text in error; error is left alone when all of
// them pass.
bool describe_ok(const BitmapDesc& b, std::string_view which, IconError& error) {
    auto fail = [&](std::string text) {
        error = IconError{std::string(which) + " bitmap " + text, IconError::Kind::ImageError};
        return false;
    };
    if (b.width <= 0 || b.height <= 0) return fail("has no positive size (a top-down or empty bitmap)");
    if (b.width > MAX_ICON_SIDE || b.height > MAX_ICON_SIDE) return fail("is larger than an icon can be");
    if (b.planes != 1 || b.bits_pixel == 0 || b.bits_pixel > 32) return fail("has an unknown pixel format");
    // Bits are rounded up to whole bytes: a 1-bit mask 33 pixels wide needs (33 + 7) / 8 = 5. Up
    // to 4 bytes more are accepted, which leaves room for the padding Windows adds to a row.
    std::int64_t needed = (static_cast<std::int64_t>(b.width) * b.bits_pixel + 7) / 8;
    if (b.width_bytes < needed || b.width_bytes > needed + 4) return fail("has a row length that does not fit its width");
    return true;
}

}  // namespace

std::string IconError::display() const {
    return "(" + message + ", (Error type: " + (kind == Kind::WinError ? "WinError" : "ImageError") + ")";
}

bool check_icon_bitmaps(const IconBitmaps& bitmaps, IconError& error) {
    if (!bitmaps.has_color) {
        error = IconError{"monochrome icons without a colour bitmap are not supported", IconError::Kind::ImageError};
        return false;
    }
    // A description that failed holds no usable fields, so this comes before describe_ok reads
    // them.
    if (!bitmaps.color_described || !bitmaps.mask_described) {
        error = IconError{"could not describe the icon's bitmaps", IconError::Kind::WinError};
        return false;
    }
    // The mask is looked at only when the colour bitmap passes, so error names the first bitmap at
    // fault.
    return describe_ok(bitmaps.color, "colour", error) && describe_ok(bitmaps.mask, "mask", error);
}

std::size_t padded_row_length(const BitmapDesc& b) {
    // A width_bytes of 10 gives 13 / 4 * 4 = 12, while 12 stays 12.
    return (static_cast<std::size_t>(b.width_bytes) + 3) / 4 * 4;
}

// A negative height would turn into a huge size in the cast, hence the need for check_icon_bitmaps
// first.
std::size_t image_size(const BitmapDesc& b) { return padded_row_length(b) * static_cast<std::size_t>(b.height); }

void copy_rows_reversed(std::span<std::uint8_t> dest, std::span<const std::uint8_t> source, std::size_t rows,
                        std::size_t row_length) {
    // The same rounding as padded_row_length, so a destination of image_size bytes is filled
    // exactly.
    std::size_t padded = (row_length + 3) / 4 * 4;
    for (std::size_t i = 0; i < rows; ++i) {
        std::size_t src = (rows - 1 - i) * row_length;
        std::size_t dst = i * padded;
        // Stops before a row that would not fit whole, so nothing is written past dest.
        if (dst + padded > dest.size()) return;
        // Zeroed before the copy, so both the padding and bytes the source lacks end up as zero.
        std::fill(dest.begin() + dst, dest.begin() + dst + padded, 0);
        // A short source lacks its bottom rows, which come first in dest. With 3 rows of 4 bytes
        // and 6 source bytes, the bottom row stays zero, the middle one gets 2 bytes and the top
        // one all 4.
        if (src < source.size()) {
            std::size_t n = std::min(row_length, source.size() - src);
            std::memcpy(dest.data() + dst, source.data() + src, n);
        }
    }
}

std::vector<std::uint8_t> build_ico(const BitmapDesc& c, std::span<const std::uint8_t> color_bits,
                                    const BitmapDesc& m, std::span<const std::uint8_t> mask_bits) {
    const std::size_t sc = image_size(c), sm = image_size(m);
    // The 62 bytes are a 6-byte directory head, a 16-byte entry and a 40-byte bitmap header;
    // fields not set below stay zero. A 32 × 32 icon of 32 bits with a 1-bit mask takes 62 + 4096
    // + 128 = 4286 bytes.
    std::vector<std::uint8_t> ico(62 + sc + sm, 0);
    put16(ico, 2, 1);
    put16(ico, 4, 1);
    // The directory has one byte per side, so 256 is stored as 0, which the ICO format reads as
    // 256. decode_ico takes the size from the bitmap header instead.
    ico[6] = static_cast<std::uint8_t>(c.width);
    ico[7] = static_cast<std::uint8_t>(c.height);
    ico[8] = c.bits_pixel < 8 ? static_cast<std::uint8_t>(1u << ((c.bits_pixel * c.planes) % 8)) : 0;
    put16(ico, 10, c.planes);
    put16(ico, 12, c.bits_pixel);
    // The entry's length counts the 40-byte bitmap header and both pixel blocks; its offset, 22,
    // is the directory head plus the one entry.
    put32(ico, 14, static_cast<std::uint32_t>(sc + sm + 40));
    put32(ico, 18, 22);
    put32(ico, 22, 40);
    put32(ico, 26, static_cast<std::uint32_t>(c.width));
    // An icon's bitmap header counts colour and mask rows together, so a height of 32 is stored as
    // 64 and decode_ico halves it again.
    put32(ico, 30, static_cast<std::uint32_t>(2 * c.height));
    put16(ico, 34, c.planes);
    put16(ico, 36, c.bits_pixel);
    put32(ico, 42, static_cast<std::uint32_t>(sc + sm));
    std::span<std::uint8_t> all(ico);
    copy_rows_reversed(all.subspan(62, sc), color_bits, static_cast<std::size_t>(c.height),
                       static_cast<std::size_t>(c.width_bytes));
    copy_rows_reversed(all.subspan(62 + sc, sm), mask_bits, static_cast<std::size_t>(m.height),
                       static_cast<std::size_t>(m.width_bytes));
    return ico;
}

// Checks from the outside in: directory, entry, bitmap header, pixel data. Each check covers the
// reads that follow it, and out is written only after the last one, so a failure leaves it as it
// was.
bool decode_ico(std::span<const std::uint8_t> ico, RgbaImage& out, std::string& error) {
    auto fail = [&](std::string text) {
        error = std::move(text);
        return false;
    };
    if (ico.size() < 6 || get16(ico, 0) != 0 || get16(ico, 2) != 1 || get16(ico, 4) == 0)
        return fail("Format error decoding Ico: not an icon image");
    if (ico.size() < 22) return fail("Format error decoding Ico: truncated directory");
    std::uint32_t bytes = get32(ico, 14), offset = get32(ico, 18);
    // Subtracting the offset already checked avoids the 32-bit wrap that offset + bytes could
    // have. The minimum of 40 makes all header fields below readable.
    if (offset > ico.size() || bytes > ico.size() - offset || bytes < 40)
        return fail("Format error decoding Ico: entry outside the image");
    auto entry = ico.subspan(offset, bytes);
    if (get32(entry, 0) < 40) return fail("Format error decoding Ico: unknown bitmap header");
    std::int32_t width = static_cast<std::int32_t>(get32(entry, 4));
    std::int32_t height2 = static_cast<std::int32_t>(get32(entry, 8));
    std::uint32_t bpp = get16(entry, 14), compression = get32(entry, 16);
    // The height must be even because it covers two equal halves. Bounding the sides here also
    // limits the pixel buffer to 1024 × 1024 × 4 bytes.
    if (width <= 0 || height2 <= 0 || height2 % 2 != 0 || width > MAX_ICON_SIDE || height2 / 2 > MAX_ICON_SIDE)
        return fail("Format error decoding Ico: invalid image dimensions");
    if (compression != 0) return fail("Format error decoding Ico: compressed bitmaps are not supported");
    if (bpp != 32 && bpp != 24)
        return fail("The decoder for Ico does not support the format features bit depth " + std::to_string(bpp));
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height2 / 2);
    // Both kinds of row are padded to 4 bytes. At 33 pixels and 24 bits, a colour row is 99 bytes
    // padded to 100, and a mask row is 5 padded to 8.
    const std::size_t color_row = (w * bpp / 8 + 3) / 4 * 4, mask_row = ((w + 7) / 8 + 3) / 4 * 4;
    // Pixels start after the length the header states, which may be more than 40.
    const std::size_t header = get32(entry, 0);
    if (entry.size() < header + color_row * h) return fail("Format error decoding Ico: truncated pixel data");
    auto colors = entry.subspan(header, color_row * h);
    // The AND mask may be missing from a 32-bit entry, whose alpha suffices.
    std::span<const std::uint8_t> mask;
    if (entry.size() >= header + color_row * h + mask_row * h) mask = entry.subspan(header + color_row * h, mask_row * h);
    else if (bpp == 24) return fail("Format error decoding Ico: truncated mask");

    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.pixels.assign(w * h * 4, 0);
    bool any_alpha = false;
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = colors.data() + (h - 1 - y) * color_row;  // bottom-up
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t* p = row + x * (bpp / 8);
            std::uint8_t* q = out.pixels.data() + (y * w + x) * 4;
            // The bitmap stores blue, green, red; the output wants red first.
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = bpp == 32 ? p[3] : 0xff;
            // One nonzero alpha value anywhere makes the whole image use its alpha; if all are
            // zero, the mask decides below.
            if (bpp == 32 && p[3] != 0) any_alpha = true;
        }
    }
    // Without alpha values the mask says which pixels are transparent.
    if ((bpp == 24 || !any_alpha) && !mask.empty()) {
        for (std::size_t y = 0; y < h; ++y) {
            const std::uint8_t* row = mask.data() + (h - 1 - y) * mask_row;
            for (std::size_t x = 0; x < w; ++x) {
                // The leftmost pixel is the highest bit, and a set bit means transparent: x = 10
                // reads byte 1 shifted right by 5.
                bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
                out.pixels[(y * w + x) * 4 + 3] = transparent ? 0 : 0xff;
            }
        }
    }
    return true;
}

}  // namespace qirv::app_icons
