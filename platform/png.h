// A small PNG writer for the canvas (stored, uncompressed deflate), so that
// pictures of the game can be made without an image library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gfx {

// Writes width x height pixels of 0xRRGGBB as an 8-bit RGB PNG.
bool write_png(const std::string& path, int width, int height,
               const std::vector<std::uint32_t>& pixels);

}  // namespace gfx
