// The canvas and everything drawn on it but text: palette, colours, bars
// and lines. Shared by both window backends.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "graphics.h"
#include "internal.h"

namespace gfx {

canvas picture;
std::mutex canvas_lock;

namespace {

// The 16-colour palette, indexed as the colors enum.
constexpr std::uint32_t palette[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
    0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};

// Values from COLOR carry this bit, far above any palette index.
constexpr int rgb_flag = 0x4000000;

int draw_color = WHITE;
int fill_color = WHITE;

// Rectangles that a fill left in one colour and that nothing has drawn over
// since. A fill that repeats one of them exactly would change no pixel and
// is skipped: the game redraws all 25 cells of the board after each press
// though at most five of them change, and writing some 250 KB of pixels
// that are no longer in the processor's cache was the largest part of its
// answer to the press.
struct solid_rect {
    int x0, y0, x1, y1;
    std::uint32_t rgb;
};
std::vector<solid_rect> solids;
constexpr std::size_t max_solids = 64;

std::uint32_t to_rgb(int color) {
    if (color & rgb_flag) return static_cast<std::uint32_t>(color) & 0xFFFFFF;
    if (color >= 0 && color < 16) return palette[color];
    return palette[WHITE];
}

}  // namespace

void canvas_open(int width, int height) {
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        picture.width = std::max(width, 0);
        picture.height = std::max(height, 0);
        picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
        solids.clear();
        picture.damage = canvas::rect{0, 0, picture.width, picture.height};
        draw_color = WHITE;
        fill_color = WHITE;
    }
    canvas_changed();
    game_busy();
}

void canvas_fill(int x0, int y0, int x1, int y1, std::uint32_t rgb) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, picture.width);
    y1 = std::min(y1, picture.height);
    if (x1 <= x0 || y1 <= y0) return;
    for (const solid_rect& s : solids)
        if (s.x0 == x0 && s.y0 == y0 && s.x1 == x1 && s.y1 == y1 && s.rgb == rgb) return;
    for (int y = y0; y < y1; ++y) {
        std::uint32_t* row = &picture.pixels[static_cast<std::size_t>(y) * picture.width];
        std::fill(row + x0, row + x1, rgb);
    }
    canvas_drawn(x0, y0, x1, y1);
    if (solids.size() == max_solids) solids.erase(solids.begin());
    solids.push_back(solid_rect{x0, y0, x1, y1, rgb});
}

void canvas_drawn(int x0, int y0, int x1, int y1) {
    canvas::rect& d = picture.damage;
    if (x1 > x0 && y1 > y0) {
        if (d.x1 <= d.x0) {
            d = canvas::rect{x0, y0, x1, y1};
        } else {
            d.x0 = std::min(d.x0, x0);
            d.y0 = std::min(d.y0, y0);
            d.x1 = std::max(d.x1, x1);
            d.y1 = std::max(d.y1, y1);
        }
    }
    solids.erase(std::remove_if(solids.begin(), solids.end(),
                                [=](const solid_rect& s) {
                                    return s.x0 < x1 && x0 < s.x1 && s.y0 < y1 && y0 < s.y1;
                                }),
                 solids.end());
}

canvas::rect take_damage() {
    canvas::rect d = picture.damage;
    picture.damage = canvas::rect{};
    d.x0 = std::max(d.x0, 0);
    d.y0 = std::max(d.y0, 0);
    d.x1 = std::min(d.x1, picture.width);
    d.y1 = std::min(d.y1, picture.height);
    if (d.x1 <= d.x0 || d.y1 <= d.y0) return canvas::rect{};
    return d;
}

std::uint32_t current_rgb() { return to_rgb(draw_color); }

}  // namespace gfx

using namespace gfx;

void setcolor(int color) { draw_color = color; }

int COLOR(int r, int g, int b) {
    auto channel = [](int v) { return std::clamp(v, 0, 255); };
    return rgb_flag | channel(r) << 16 | channel(g) << 8 | channel(b);
}

void setfillstyle(int /*pattern*/, int color) {
    // Only solid fills are drawn; every pattern fills solid.
    fill_color = color;
}

void bar(int left, int top, int right, int bottom) {
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        canvas_fill(left, top, right, bottom, to_rgb(fill_color));
    }
    canvas_changed();
    game_busy();
}

void line(int x1, int y1, int x2, int y2) {
    // Bresenham from (x1, y1) towards (x2, y2), stopping before the end point,
    // so a line from (x, 0) to (x, h) covers exactly rows 0 to h - 1.
    const int dx = std::abs(x2 - x1);
    const int dy = -std::abs(y2 - y1);
    const int sx = x1 < x2 ? 1 : -1;
    const int sy = y1 < y2 ? 1 : -1;
    int err = dx + dy;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        const std::uint32_t rgb = current_rgb();
        canvas_drawn(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1,
                     std::max(y1, y2) + 1);
        int x = x1;
        int y = y1;
        while (x != x2 || y != y2) {
            if (x >= 0 && y >= 0 && x < picture.width && y < picture.height)
                picture.pixels[static_cast<std::size_t>(y) * picture.width + x] = rgb;
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y += sy;
            }
        }
    }
    canvas_changed();
    game_busy();
}
