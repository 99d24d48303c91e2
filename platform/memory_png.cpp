// The memory backend's canvas as a PNG file, through libpng: for tests and
// the build-time pictures on Linux.
#include <cstdio>
#include <mutex>
#include <string>

#include "internal.h"
#include "memory.h"
#include "png.h"

namespace memory {

std::string png() {
    std::lock_guard<std::mutex> hold(gfx::canvas_lock);
    const gfx::canvas& c = gfx::picture;
    return gfx::encode_png(c.width, c.height,
                           std::vector<std::uint32_t>(
                               c.pixels, c.pixels + static_cast<std::size_t>(c.width) * c.height));
}

bool savepng(const std::string& path) {
    const std::string bytes = png();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written =
        !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

}  // namespace memory
