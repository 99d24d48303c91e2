// PNG files of the canvas, read back through libpng.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graphics.h"
#include "memory.h"
#include "png.h"

#include <libpng16/png.h>

namespace {

// Encodes pixels as PNG and has libpng read the bytes back into a picture, to be compared with
// what went in. The pixels go row by row from the top, the layout that gfx::encode_png takes, so
// both vectors compare directly. One test encodes a small made-up picture, one goes through the
// drawing calls and memory::png(), and one expects an empty string for sizes that do not fit.
struct picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB
};

// The file as libpng reads it; width 0 where libpng refuses it.
picture decoded(const std::string& file) {
    png_image image{};
    // libpng's simplified interface refuses an image whose version is not set, and wants the other
    // fields zero.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it: three bytes to a pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    picture out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        out.pixels.push_back(std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 |
                             rgb[i + 2]);
    return out;
}

TEST(Png, HoldsEveryPixelWithItsChannelsInPlace) {
    // Not square, and no two channels alike, so that swapped sizes or
    // channels, or a wrong row length, show.
    const int width = 7;
    const int height = 3;
    std::vector<std::uint32_t> pixels;
    // Every channel stays within a byte: the last pixel, x = 6 and y = 2, gives 0x61, 0x82 and
    // 0x8B.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.push_back(static_cast<std::uint32_t>(0x10 * x + 1) << 16 |
                             static_cast<std::uint32_t>(0x40 * y + 2) << 8 |
                             static_cast<std::uint32_t>(0x11 * (x + y) + 3));
    const picture back = decoded(gfx::encode_png(width, height, pixels));
    EXPECT_EQ(back.width, width);
    EXPECT_EQ(back.height, height);
    EXPECT_EQ(back.pixels, pixels);
}

TEST(Png, OfTheCanvasIsWhatTheGameDrew) {
    memory::reset();
    initwindow(390, 250, "test");
    setfillstyle(SOLID_FILL, YELLOW);
    bar(60, 10, 100, 40);
    setcolor(COLOR(255, 0, 0));
    line(0, 249, 389, 0);
    const picture back = decoded(memory::png());
    // Asserted, not just expected: the loop below indexes back.pixels by these sizes, and a
    // refused file leaves it empty.
    ASSERT_EQ(back.width, 390);
    ASSERT_EQ(back.height, 250);
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 390; ++x)
            ASSERT_EQ(back.pixels[static_cast<std::size_t>(y) * 390 + x], memory::pixel(x, y))
                << "at (" << x << ", " << y << ")";
}

TEST(Png, NoFileWhereTheSizesDoNotFitThePixels) {
    struct misfit {
        int width, height;
        std::size_t pixels;
    };
    // For -2 x -2 the product does match the 4 pixels, so only a check of the signs can reject it;
    // 3 and 5 lie either side of the right count for 2 x 2.
    for (const misfit& m : {misfit{0, 0, 0}, misfit{0, 4, 0}, misfit{4, 0, 0}, misfit{-2, -2, 4},
                            misfit{2, 2, 3}, misfit{2, 2, 5}}) {
        SCOPED_TRACE(std::to_string(m.width) + " x " + std::to_string(m.height) + ", " +
                     std::to_string(m.pixels) + " pixels");
        EXPECT_EQ(gfx::encode_png(m.width, m.height, std::vector<std::uint32_t>(m.pixels)), "");
    }
}

}  // namespace
