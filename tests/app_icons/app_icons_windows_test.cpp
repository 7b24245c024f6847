// The whole Windows path: the shell's icon, its bitmaps, the ICO image and
// the PNG.

#include "app_icons/app_icons.h"

#include <gtest/gtest.h>

namespace qirv::app_icons {
namespace {

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

TEST(AppIconsWindows, SystemProgramsAndUnknownFilesGiveAPngOfTheSystemIconSize) {
    struct Case {
        const char* path;
        std::int32_t size;
    };
    for (const Case& c : {Case{"C:\\windows\\system32\\notepad.exe", 64}, Case{"C:\\windows\\system32\\notepad.exe", 16},
                          Case{"C:\\no such folder\\notes.txt", 32}, Case{"", 64}}) {
        IconPng icon = icon_png_for_path(c.path, c.size);
        ASSERT_FALSE(icon.error) << c.path << ": " << icon.error->display();
        ASSERT_GT(icon.png.size(), 24u);
        EXPECT_EQ(icon.png[1], 'P');
        // Never scaled to `size`: the system's small or large icon.
        std::uint32_t side = be32(icon.png, 16);
        EXPECT_EQ(side, be32(icon.png, 20));
        EXPECT_TRUE(side == 16 || side == 32 || side == 48) << c.path << " " << side;
    }
}

}  // namespace
}  // namespace qirv::app_icons
