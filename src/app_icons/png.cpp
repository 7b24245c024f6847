// PNG writing through stb_image_write, compiled here once for this module.
#include "app_icons/icon_image.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include <limits>

namespace qirv::app_icons {
namespace {

// stb may deliver the PNG in several pieces, so each is added at the end of the vector that
// encode_png passes as context.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

bool encode_png(const RgbaImage& image, std::vector<std::uint8_t>& out, std::string& error) {
    // stb gets a bare pointer without a length, so the pixel count has to match the sides exactly.
    // The limit on the sides also keeps the casts to int in range.
    if (image.width == 0 || image.height == 0 || image.width > static_cast<std::uint32_t>(MAX_ICON_SIDE) ||
        image.height > static_cast<std::uint32_t>(MAX_ICON_SIDE) ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4) {
        error = "Encoding error: the image has no valid dimensions";
        return false;
    }
    // append only adds, so bytes left from before would end up in front of the PNG.
    out.clear();
    // Rows are packed without padding: 256 pixels make a stride of 1024.
    int stride = static_cast<int>(image.width * 4);
    if (!stbi_write_png_to_func(append, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                                image.pixels.data(), stride)) {
        error = "Encoding error: PNG encoder failed";
        return false;
    }
    return true;
}

}  // namespace qirv::app_icons
