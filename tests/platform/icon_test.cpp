// The X window's icon data, made at build time, against the icons the
// package installs, read back through libpng.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "linux/x11/icon.h"

#include <libpng16/png.h>

namespace {

// The icon file the build drew for the package at size, as 0xAARRGGBB;
// empty where libpng cannot read it.
std::vector<unsigned long> package_icon(int size, int& width, int& height) {
    std::ifstream in(std::string(ICON_DIR) + "/icon-" + std::to_string(size) + ".png",
                     std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
    image.format = PNG_FORMAT_ARGB;
    std::vector<std::uint8_t> argb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, argb.data(), 0, nullptr)) return {};
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    std::vector<unsigned long> pixels;
    for (std::size_t i = 0; i + 3 < argb.size(); i += 4)
        pixels.push_back(static_cast<unsigned long>(argb[i]) << 24 | argb[i + 1] << 16 |
                         argb[i + 2] << 8 | argb[i + 3]);
    return pixels;
}

// Size after size as the property gives them, each the package's own icon
// pixel for pixel, and nothing after the last.
TEST(WindowIcon, HoldsThePackagesIconsAtEachSize) {
    std::size_t at = 0;
    for (int size : {16, 32, 48, 64}) {
        SCOPED_TRACE(std::to_string(size) + " px");
        int width = 0, height = 0;
        const std::vector<unsigned long> wanted = package_icon(size, width, height);
        ASSERT_EQ(width, size);
        ASSERT_EQ(height, size);
        ASSERT_LE(at + 2 + wanted.size(), gfx::net_wm_icon_longs);
        EXPECT_EQ(gfx::net_wm_icon[at], static_cast<unsigned long>(size));
        EXPECT_EQ(gfx::net_wm_icon[at + 1], static_cast<unsigned long>(size));
        at += 2;
        const std::vector<unsigned long> given(gfx::net_wm_icon + at,
                                               gfx::net_wm_icon + at + wanted.size());
        EXPECT_EQ(given, wanted);
        at += wanted.size();
    }
    EXPECT_EQ(at, gfx::net_wm_icon_longs);
}

}  // namespace
