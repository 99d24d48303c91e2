// PNG files of the canvas: the README's pictures and the icon, and what
// tests compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gfx {

// width x height pixels of 0xRRGGBB as the bytes of an 8-bit RGB PNG;
// empty where the sizes do not fit the pixels.
std::string encode_png(int width, int height, const std::vector<std::uint32_t>& pixels);

}  // namespace gfx
