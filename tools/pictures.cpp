// Draws pictures of the game with its own drawing code on the memory
// backend: the README's screenshots, the desktop icon and the X window's.
//   pictures write DIR         writes DIR/start.png and DIR/win.png, and the same
//                              drawn for a screen of twice the density,
//                              DIR/start@2x.png and DIR/win@2x.png
//   pictures check DIR         fails where DIR's pictures differ from what the game draws
//   pictures icon SIZE FILE    writes the icon, SIZE x SIZE pixels (1 to 1024)
//   pictures net-wm-icon FILE  writes the C++ source of gfx::net_wm_icon
//                              (platform/linux/x11/icon.h): the icon at the sizes
//                              taskbars show, as _NET_WM_ICON takes it
//   pictures ico FILE          writes the Windows program's icon (.ico): the
//                              icon at the sizes Windows shows
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "game.h"
#include "graphics.h"
#include "memory.h"
#include "png.h"
#include "screen.h"

namespace {

struct shots {
    std::string start;
    std::string win;
};

// Seeds the generator so that the next game starts from pattern want: the
// same pictures on every machine with the same C library.
void seedfor(int want) {
    for (unsigned s = 1;; ++s) {
        std::srand(s);
        if (std::rand() % 4 + 1 == want) {
            std::srand(s);
            return;
        }
    }
}

// Plays a game at scale from the pattern of three cells across the middle
// row: a picture of the start, and one of the win message that six presses
// on the bottom rows bring.
shots play(int scale) {
    memory::reset();
    memory::setscale(scale);
    initwindow(390, 250, "pictures");
    seedfor(1);
    std::cout.setstate(std::ios::badbit);  // the printouts are not this tool's output
    newgame();
    shots taken;
    taken.start = memory::png();
    memory::ondelay([&](int) { taken.win = memory::png(); });
    std::uint32_t time_ms = 0;
    for (int cell : {15, 17, 19, 20, 22, 24}) {
        memory::press(50 * (cell % 5) + 25, 50 * (cell / 5) + 25, time_ms += 1000);
        waitpress();
        handlepress();
    }
    std::cout.clear();
    return taken;
}

// How much of each source pixel in [0, from) falls in each of to target
// pixels when the one row is stretched over the other.
std::vector<std::vector<std::pair<int, double>>> shares(int from, int to) {
    std::vector<std::vector<std::pair<int, double>>> out(to);
    for (int t = 0; t < to; ++t) {
        // Measured in from * to parts of the row: target pixel t spans
        // [t * from, (t + 1) * from) and source pixel s spans [s * to, (s + 1) * to).
        const long begin = static_cast<long>(t) * from;
        const long end = begin + from;
        for (long s = begin / to; s * to < end; ++s) {
            const long overlap = std::min(end, (s + 1) * to) - std::max(begin, s * to);
            out[t].emplace_back(static_cast<int>(s), static_cast<double>(overlap) / from);
        }
    }
    return out;
}

// The game's board with the lit cells of a diamond, the icon's picture,
// resampled to size x size by averaging the area each pixel covers, so that
// the small sizes keep the cells' colours and a trace of the grid: 0xRRGGBB
// row by row.
std::vector<std::uint32_t> icon_pixels(int size) {
    constexpr int board = 250;
    memory::reset();
    initwindow(board, board, "icon");
    clearboard();
    for (int cell : {2, 6, 8, 10, 12, 14, 16, 18, 22}) tab[cell / 5][cell % 5] = 1;
    drawgrid();
    drawboard();
    const auto across = shares(board, size);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double sum[3] = {0, 0, 0};
            for (const auto& [sy, wy] : across[y])
                for (const auto& [sx, wx] : across[x]) {
                    const std::uint32_t p = memory::pixel(sx, sy);
                    for (int c = 0; c < 3; ++c) sum[c] += wx * wy * ((p >> (16 - 8 * c)) & 0xff);
                }
            std::uint32_t out = 0;
            for (double channel : sum)
                out = out << 8 | static_cast<std::uint32_t>(std::min(255.0, channel + 0.5));
            pixels[static_cast<std::size_t>(y) * size + x] = out;
        }
    return pixels;
}

std::string icon(int size) { return gfx::encode_png(size, size, icon_pixels(size)); }

// What taskbars and window lists show, from a panel's 16 px to a switcher's
// 64; larger ones they scale down from, and each costs its area in longs in
// the program and in the window's property.
constexpr int net_wm_icon_sizes[] = {16, 32, 48, 64};

// The definition of gfx::net_wm_icon: the program sets it as it is, with no
// picture decoded at start. The icon is opaque.
std::string net_wm_icon_source() {
    std::ostringstream out;
    out << "// The program's icon at 16, 32, 48 and 64 px for _NET_WM_ICON, as\n"
           "// pictures net-wm-icon draws it; made by the build, not to be edited.\n"
           "#include \"linux/x11/icon.h\"\n\n"
           "namespace gfx {\n\n"
           "const unsigned long net_wm_icon[] = {\n";
    for (int size : net_wm_icon_sizes) {
        out << std::dec << "    " << size << ", " << size << ",\n" << std::hex;
        const std::vector<std::uint32_t> pixels = icon_pixels(size);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            out << (i % 6 == 0 ? "    " : " ") << "0x" << (0xff000000u | pixels[i]) << ','
                << (i % 6 == 5 || i + 1 == pixels.size() ? "\n" : "");
    }
    out << "};\n"
           "const std::size_t net_wm_icon_longs = sizeof net_wm_icon / sizeof net_wm_icon[0];\n\n"
           "}  // namespace gfx\n";
    return out.str();
}

// The sizes Windows shows a program's icon at: the title bar and the
// taskbar at 100 % and 150 % (16, 24), the taskbar's large icons and
// Explorer's lists (32, 48), Explorer's largest view (256).
constexpr int ico_sizes[] = {16, 24, 32, 48, 256};

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8 & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// One image of the icon as Windows reads it from the file: at 256 px a PNG,
// as Windows' own icons hold that size; below, an uncompressed 32-bit DIB
// (rows bottom-up, blue-green-red-alpha) and its all-opaque 1-bit mask, which
// the window's title bar takes as it is, with nothing to inflate.
std::string ico_image(int size) {
    const std::vector<std::uint32_t> pixels = icon_pixels(size);
    if (size >= 256) return gfx::encode_png(size, size, pixels);
    const std::size_t mask_row = (static_cast<std::size_t>(size) + 31) / 32 * 4;
    std::string out;
    put32(out, 40);  // BITMAPINFOHEADER
    put32(out, static_cast<std::uint32_t>(size));
    put32(out, static_cast<std::uint32_t>(2 * size));  // the colours, then the mask
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);  // BI_RGB
    put32(out, static_cast<std::uint32_t>((4 + mask_row) * static_cast<std::size_t>(size) * size));
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (int y = size - 1; y >= 0; --y)
        for (int x = 0; x < size; ++x)
            put32(out, 0xff000000u | pixels[static_cast<std::size_t>(y) * size + x]);
    out.append(mask_row * size, '\0');
    return out;
}

// The icon file: its directory, then each size's image.
std::string ico_file() {
    std::vector<std::string> images;
    for (int size : ico_sizes) images.push_back(ico_image(size));
    std::string out;
    put16(out, 0);
    put16(out, 1);  // an icon
    put16(out, static_cast<unsigned>(images.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = ico_sizes[i];
        out += static_cast<char>(size >= 256 ? 0 : size);  // 0 is 256
        out += static_cast<char>(size >= 256 ? 0 : size);
        out += '\0';  // no palette
        out += '\0';
        put16(out, 1);   // planes
        put16(out, 32);  // bits a pixel
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const std::string& image : images) out += image;
    return out;
}

std::string load(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool save(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    return !bytes.empty() && static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "icon" && argc == 4) {
        const std::string size_text = argv[2];
        const int size = std::atoi(argv[2]);
        if (size < 1 || size > 1024 || std::to_string(size) != size_text) {
            std::fprintf(stderr, "pictures: the icon size must be 1 to 1024, not %s\n", argv[2]);
            return 2;
        }
        if (save(argv[3], icon(size))) return 0;
        std::fprintf(stderr, "pictures: cannot write %s\n", argv[3]);
        return 1;
    }
    if (mode == "ico" && argc == 3) {
        if (save(argv[2], ico_file())) return 0;
        std::fprintf(stderr, "pictures: cannot write %s\n", argv[2]);
        return 1;
    }
    if (mode == "net-wm-icon" && argc == 3) {
        if (save(argv[2], net_wm_icon_source())) return 0;
        std::fprintf(stderr, "pictures: cannot write %s\n", argv[2]);
        return 1;
    }
    const std::string where = argc == 3 ? argv[2] : "";
    if ((mode == "write" || mode == "check") && argc == 3) {
        const shots taken[] = {play(1), play(2)};
        int bad = 0;
        for (const auto& [name, bytes] : {std::pair{"start", &taken[0].start},
                                          {"win", &taken[0].win},
                                          {"start@2x", &taken[1].start},
                                          {"win@2x", &taken[1].win}}) {
            const std::string file = where + "/" + name + ".png";
            if (mode == "write") {
                if (!save(file, *bytes)) {
                    std::fprintf(stderr, "pictures: cannot write %s\n", file.c_str());
                    ++bad;
                }
            } else if (bytes->empty() || load(file) != *bytes) {
                std::fprintf(stderr,
                             "pictures: %s is not what the game draws now; "
                             "rewrite it with: pictures write %s\n",
                             file.c_str(), where.c_str());
                ++bad;
            }
        }
        return bad ? 1 : 0;
    }
    std::fprintf(
        stderr,
        "usage: pictures write DIR | check DIR | icon SIZE FILE | net-wm-icon FILE | ico FILE\n");
    return 2;
}
