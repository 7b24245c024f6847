// The portable half of icon extraction: the checks on the bitmap
// descriptions, the in-memory ICO image, its decoding and the PNG.

#include "app_icons/app_icons.h"
#include "case_names.h"

#include <gtest/gtest.h>

#include <ostream>

#include <map>

namespace qirv::app_icons {
namespace {

// Reads two bytes, low byte first, as ICO and BMP headers store them; u32 joins two such halves.
// Neither checks the range, so a test asserts or knows the size before it reads. Bytes 0x20 0x01
// give 0x0120, or 288.
std::uint32_t u16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

// A 32-bit colour bitmap of w x h whose pixel (x, y) is B=x G=y R=7 A=alpha,
// top row first, and its all-zero mask.
struct Icon {
    BitmapDesc color, mask;
    std::vector<std::uint8_t> color_bits, mask_bits;
};
// Colour rows are w * 4 bytes and need no padding. Mask rows hold one bit a pixel, rounded up to
// whole 16-bit words: a width of 8 gives (23 / 16) * 2 = 2 bytes, 32 gives 4 and 256 gives 32.
// Coordinates are stored in single bytes, so they stay distinct only up to a side of 256.
Icon make_icon(int w, int h, std::uint8_t alpha = 0xff) {
    Icon i;
    i.color = {w, h, w * 4, 1, 32};
    i.mask = {w, h, ((w + 15) / 16) * 2, 1, 1};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) i.color_bits.insert(i.color_bits.end(), {std::uint8_t(x), std::uint8_t(y), 7, alpha});
    i.mask_bits.assign(static_cast<std::size_t>(i.mask.width_bytes * h), 0);
    return i;
}

// The 62 bytes before the pixels are the 6-byte ICO header, one 16-byte directory entry and the
// 40-byte bitmap header. With 4096 bytes of colour and 128 of mask the image is 4286 bytes long.
TEST(Ico, HeadAndRowsFollowTheLayout) {
    Icon icon = make_icon(32, 32);
    auto ico = build_ico(icon.color, icon.color_bits, icon.mask, icon.mask_bits);
    const std::size_t sc = 32 * 128, sm = 4 * 32;
    ASSERT_EQ(ico.size(), 62 + sc + sm);
    EXPECT_EQ(u16(ico, 0), 0u);
    EXPECT_EQ(u16(ico, 2), 1u);
    EXPECT_EQ(u16(ico, 4), 1u);
    EXPECT_EQ(ico[6], 32);
    EXPECT_EQ(ico[7], 32);
    EXPECT_EQ(ico[8], 0);
    EXPECT_EQ(u16(ico, 10), 1u);
    EXPECT_EQ(u16(ico, 12), 32u);
    // The entry's byte count takes in the bitmap header as well as both pixel blocks: 4096 + 128 +
    // 40 = 4264. The offset after it, 22, is where that header begins, just past the 6 + 16 bytes
    // before it.
    EXPECT_EQ(u32(ico, 14), sc + sm + 40);
    EXPECT_EQ(u32(ico, 18), 22u);
    EXPECT_EQ(u32(ico, 22), 40u);
    EXPECT_EQ(u32(ico, 26), 32u);
    // The ICO format wants the colour and mask heights added together here, so an icon 32 rows
    // high says 64. The directory entry above still says 32.
    EXPECT_EQ(u32(ico, 30), 64u);
    EXPECT_EQ(u32(ico, 38), 0u);
    EXPECT_EQ(u32(ico, 42), sc + sm);
    // The last source row comes first.
    EXPECT_EQ(ico[62 + 1], 31);
    // The offset is the start of the last colour row in the image, plus one for the green byte.
    // Green holds the source y, so 0 means that the source's top row ended up last.
    EXPECT_EQ(ico[62 + sc - 128 + 1], 0);
}

// The directory entry has one byte for each side, and 256 does not fit, so the format writes it as
// 0. The colour count is 1 << 4 = 16 at four bits a pixel, while the 32-bit icon in the layout
// test has 0 there.
TEST(Ico, SizeOf256IsWrittenAsZeroAndSmallDepthsGetAColourCount) {
    Icon big = make_icon(256, 256);
    auto ico = build_ico(big.color, big.color_bits, big.mask, big.mask_bits);
    EXPECT_EQ(ico[6], 0);
    EXPECT_EQ(ico[7], 0);
    BitmapDesc four{16, 16, 8, 1, 4};
    // Empty pixel data is enough here, since only a header byte is looked at.
    auto small = build_ico(four, {}, four, {});
    EXPECT_EQ(small[8], 1 << 4);
}

TEST(Ico, RowsArePaddedToFourBytes) {
    // The filler 0xee shows any byte the copy leaves untouched: the padding has to be written as
    // zero, not skipped. Three source bytes a row take four in the destination.
    std::vector<std::uint8_t> dest(2 * 4, 0xee);
    std::vector<std::uint8_t> source = {1, 2, 3, 4, 5, 6};  // two rows of three
    copy_rows_reversed(dest, source, 2, 3);
    EXPECT_EQ(dest, (std::vector<std::uint8_t>{4, 5, 6, 0, 1, 2, 3, 0}));
    // A short source reads as zeros.
    std::vector<std::uint8_t> dest2(8, 0xee);
    // Only the first source row is there. The second one comes first in the destination and is all
    // zeros, so a short source must not be read past its end.
    copy_rows_reversed(dest2, std::vector<std::uint8_t>{1, 2, 3}, 2, 3);
    EXPECT_EQ(dest2, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 0}));
}

// One row of the table. For an accepted bitmap `error` is null and `kind` is not looked at;
// otherwise both the exact text and the kind must match.
struct CheckCase {
    const char* name;
    IconBitmaps bitmaps;
    const char* error;  // null: accepted
    IconError::Kind kind;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class BitmapChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(BitmapChecks, RefuseBeforeAnyAllocation) {
    const auto& c = GetParam();
    IconError e;
    bool ok = check_icon_bitmaps(c.bitmaps, e);
    if (!c.error) {
        EXPECT_TRUE(ok) << e.message;
        return;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(e.message, c.error);
    EXPECT_EQ(e.kind, c.kind);
}

const BitmapDesc C32{32, 32, 128, 1, 32}, M32{32, 32, 4, 1, 1};
// Starts from a valid pair, so that a case changes just the part it is about. `described` is given
// to both bitmaps at once.
IconBitmaps with(BitmapDesc c, BitmapDesc m = M32, bool has_color = true, bool described = true) {
    return IconBitmaps{has_color, described, c, described, m};
}

// Each refused case breaks one rule and keeps the rest plausible: the huge bitmap has a row length
// that fits, 70000 * 4 = 280000, so the size alone is at fault. The monochrome case has an empty
// colour description too, yet expects the monochrome text, so that check has to come before the
// one on sizes. The names become test names and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Table, BitmapChecks,
    ::testing::Values(
        CheckCase{"Ordinary", with(C32), nullptr, {}},
        CheckCase{"Small24Bit", with({16, 16, 48, 1, 24}, {16, 16, 2, 1, 1}), nullptr, {}},
        CheckCase{"Monochrome", with({}, {32, 64, 4, 1, 1}, false), "monochrome icons without a colour bitmap are not supported",
                  IconError::Kind::ImageError},
        CheckCase{"DescriptionFailed", with(C32, M32, true, false), "could not describe the icon's bitmaps",
                  IconError::Kind::WinError},
        CheckCase{"TopDown", with({32, -32, 128, 1, 32}), "colour bitmap has no positive size (a top-down or empty bitmap)",
                  IconError::Kind::ImageError},
        CheckCase{"ZeroWidthMask", with(C32, {0, 32, 4, 1, 1}), "mask bitmap has no positive size (a top-down or empty bitmap)",
                  IconError::Kind::ImageError},
        CheckCase{"Huge", with({70000, 70000, 280000, 1, 32}), "colour bitmap is larger than an icon can be",
                  IconError::Kind::ImageError},
        CheckCase{"RowTooShort", with({32, 32, 64, 1, 32}), "colour bitmap has a row length that does not fit its width",
                  IconError::Kind::ImageError},
        CheckCase{"RowTooLong", with({32, 32, 4096, 1, 32}), "colour bitmap has a row length that does not fit its width",
                  IconError::Kind::ImageError},
        CheckCase{"NoBits", with({32, 32, 128, 1, 0}), "colour bitmap has an unknown pixel format",
                  IconError::Kind::ImageError}),
    test_names::by_name);

// Follows one pixel through the whole path: the ICO holds it as B G R A with the rows upside down,
// and the decoder must give R G B A from the top.
TEST(IconPngPath, DecodesTheIcoAndWritesAPngOfTheIconsOwnSize) {
    Icon icon = make_icon(16, 16, 0x80);
    auto ico = build_ico(icon.color, icon.color_bits, icon.mask, icon.mask_bits);
    RgbaImage image;
    std::string error;
    ASSERT_TRUE(decode_ico(ico, image, error)) << error;
    ASSERT_EQ(image.width, 16u);
    ASSERT_EQ(image.height, 16u);
    // Pixel (3, 5): R=7 G=5 B=3, its own alpha.
    const std::uint8_t* p = &image.pixels[(5 * 16 + 3) * 4];
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{7, 5, 3, 0x80}));

    std::vector<std::uint8_t> png;
    ASSERT_TRUE(encode_png(image, png, error)) << error;
    // The PNG signature takes 8 bytes and the IHDR chunk 25, so passing this keeps the fixed
    // offsets below in range. Width is at 8 + 4 + 4 = 16, after the chunk's length and type.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
    EXPECT_EQ(be32(16), 16);  // IHDR width
    EXPECT_EQ(be32(20), 16);  // IHDR height
}

// With alpha 0 in every pixel the alpha channel says nothing, and the mask decides: a set bit is
// transparent, a clear one opaque. Bit 0x80 is the leftmost pixel, so pixel 0 gets alpha 0 and its
// neighbour 0xff.
TEST(IconPngPath, AlphaLessIconsTakeTheMask) {
    Icon icon = make_icon(8, 8, 0);
    icon.mask = {8, 8, 2, 1, 1};
    icon.mask_bits.assign(16, 0);
    icon.mask_bits[0] = 0x80;  // top-left pixel transparent
    auto ico = build_ico(icon.color, icon.color_bits, icon.mask, icon.mask_bits);
    RgbaImage image;
    std::string error;
    ASSERT_TRUE(decode_ico(ico, image, error)) << error;
    EXPECT_EQ(image.pixels[3], 0);
    EXPECT_EQ(image.pixels[7], 0xff);
}

TEST(IconPngPath, UndecodableImagesAreRefusedWithTheCodecsText) {
    RgbaImage image;
    std::string error;
    EXPECT_FALSE(decode_ico(std::vector<std::uint8_t>{1, 2, 3}, image, error));
    BitmapDesc four{16, 16, 8, 1, 4}, mask{16, 16, 2, 1, 1};
    auto ico = build_ico(four, std::vector<std::uint8_t>(128), mask, std::vector<std::uint8_t>(32));
    EXPECT_FALSE(decode_ico(ico, image, error));
    EXPECT_EQ(error, "The decoder for Ico does not support the format features bit depth 4");
    // A whole image would be 4286 bytes. Cut to 100 it keeps its headers and 38 bytes of pixels,
    // so the decoder has to notice that the data ends early.
    auto cut = build_ico(C32, std::vector<std::uint8_t>(4096), M32, std::vector<std::uint8_t>(128));
    cut.resize(100);
    EXPECT_FALSE(decode_ico(cut, image, error));
    std::vector<std::uint8_t> png;
    EXPECT_FALSE(encode_png(RgbaImage{}, png, error));
}

TEST(IconError, DisplayLeavesTheFirstParenthesisOpen) {
    EXPECT_EQ((IconError{"Access is denied.", IconError::Kind::WinError}).display(),
              "(Access is denied., (Error type: WinError)");
    EXPECT_EQ((IconError{"bad", IconError::Kind::ImageError}).display(), "(bad, (Error type: ImageError)");
}

// Stands in for the system's two icon lookups and notes every question in order. A path that is
// not in the map gives 0, which means no icon. The functions from sources() hold `this`, so the
// object must outlive them and stay where it is.
struct Source {
    std::map<std::string, std::uintptr_t> extract, shell;
    std::vector<std::string> asked;
    IconSources sources() {
        return {[this](const std::string& p, bool small) {
                    asked.push_back(std::string("extract ") + (small ? "small " : "large ") + p);
                    return extract.count(p) ? extract[p] : 0;
                },
                [this](const std::string& p, bool small) {
                    asked.push_back(std::string("shell ") + (small ? "small " : "large ") + p);
                    return shell.count(p) ? shell[p] : 0;
                }};
    }
};

// Each block checks the icon chosen and also the exact list of questions, so a needless lookup
// fails too. Sizes up to 16, negative ones included, ask for the small icon; 17 and 64 ask for the
// large one.
TEST(IconChoice, ExecutablesThenTheShellThenShell32) {
    const std::string shell32(SHELL32_PATH);
    {
        Source s;
        s.extract["C:\\A\\app.exe"] = 1;
        EXPECT_EQ(choose_icon("C:\\A\\app.exe", 64, s.sources()), 1u);
        EXPECT_EQ(s.asked, std::vector<std::string>{"extract large C:\\A\\app.exe"});
    }
    {
        // No icon resources: the generic icon of ".exe" files.
        Source s;
        s.shell[".exe"] = 2;
        EXPECT_EQ(choose_icon("C:\\Tools\\app.exe", 16, s.sources()), 2u);
        EXPECT_EQ(s.asked, (std::vector<std::string>{"extract small C:\\Tools\\app.exe", "shell small .exe"}));
    }
    {
        // ".EXE" counts as an executable, but has no lower-case ".exe" to hand the shell.
        Source s;
        s.extract[shell32] = 3;
        EXPECT_EQ(choose_icon("C:\\APP.EXE", 17, s.sources()), 3u);
        EXPECT_EQ(s.asked, (std::vector<std::string>{"extract large C:\\APP.EXE", "extract large " + shell32}));
    }
    {
        Source s;
        s.shell["C:\\Data\\notes.txt"] = 4;
        EXPECT_EQ(choose_icon("C:\\Data\\notes.txt", -5, s.sources()), 4u);
        EXPECT_EQ(s.asked, std::vector<std::string>{"shell small C:\\Data\\notes.txt"});
    }
    {
        Source s;
        // With no icon anywhere the answer is 0, after the shell and then shell32 were asked. The
        // empty path is still handed to the shell.
        EXPECT_EQ(choose_icon("", 64, s.sources()), 0u);
        EXPECT_EQ(s.asked, (std::vector<std::string>{"shell large ", "extract large " + shell32}));
    }
}

}  // namespace
}  // namespace qirv::app_icons
