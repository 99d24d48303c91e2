// A small PNG writer for the canvas, so that pictures of the game can be
// made without an image library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gfx {

// width x height pixels of 0xRRGGBB as the bytes of an 8-bit RGB PNG;
// empty where the sizes do not fit the pixels.
std::string encode_png(int width, int height, const std::vector<std::uint32_t>& pixels);

}  // namespace gfx
