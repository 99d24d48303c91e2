// The canvas and everything drawn on it but text: palette, colours, bars
// and lines, each logical pixel a block of whole device pixels at the
// scale, and the drawing operations kept to draw the picture again at
// another scale.
// Shared by every window backend.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "graphics.h"
#include "internal.h"

namespace gfx {

canvas picture;
std::mutex canvas_lock;

namespace {

// Set while the display server reads the canvas's pixels: drawing waits for
// the end, told by read_done.
bool being_read = false;
std::condition_variable read_done;
// A server that says nothing (stopped, or gone and its end not yet seen by
// the window's thread, which ends the program) holds the game no longer:
// at worst one picture is read while drawn over, and the next one mends it.
constexpr std::chrono::milliseconds read_patience{250};

// The 16-colour palette, indexed as the colors enum.
constexpr std::uint32_t palette[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
    0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};

// Values from COLOR carry this bit, far above any palette index.
constexpr int rgb_flag = 0x4000000;

int draw_color = WHITE;
int fill_color = WHITE;

using rect = canvas::rect;

// Rectangles, in logical pixels, that a fill left in one colour and that
// nothing has drawn over since. A fill that repeats one of them exactly
// would change no pixel and is skipped: the game redraws all 25 cells of
// the board after each press though at most five of them change, and
// writing some 250 KB of pixels that are no longer in the processor's
// cache was the largest part of its answer to the press.
struct solid_rect {
    int x0, y0, x1, y1;
    std::uint32_t rgb;
};
std::vector<solid_rect> solids;
constexpr std::size_t max_solids = 64;

// The drawing operations whose pixels still show, oldest first, in logical
// pixels: what draws the whole picture again when the screen's scale
// changes, for the game draws only what changes and never its labels again.
// An operation leaves the list once later opaque ones (a bar, a text's box,
// a line across or down) cover all of it, so the list holds about what one
// picture is made of, however long the game runs.
struct kept {
    enum class kind : std::uint8_t { fill, line, text };
    kind what;
    std::uint32_t rgb;
    // A fill's rectangle; a line's end points; a text's corner, then the
    // far corner of its box.
    int x0, y0, x1, y1;
    std::string text;
    // What of it still shows: a few rectangles, or where more would be
    // needed, their bounds, which keeps the operation longer than needed but
    // never drops one that still shows.
    static constexpr int max_pieces = 4;
    rect shows[max_pieces];
    int pieces;
    rect bounds;  // of the pieces
};
std::vector<kept> kept_list;

std::uint32_t to_rgb(int color) {
    if (color & rgb_flag) return static_cast<std::uint32_t>(color) & 0xFFFFFF;
    if (color >= 0 && color < 16) return palette[color];
    return palette[WHITE];
}

bool overlap(const rect& a, const rect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// r clipped to the logical canvas.
rect on_canvas(rect r) {
    r.x0 = std::max(r.x0, 0);
    r.y0 = std::max(r.y0, 0);
    r.x1 = std::min(r.x1, picture.logical_width);
    r.y1 = std::min(r.y1, picture.logical_height);
    return r;
}

// The box around a and b.
rect joined(const rect& a, const rect& b) {
    return rect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                std::max(a.y1, b.y1)};
}

rect bounds_of(const rect* r, int n) {
    rect b = r[0];
    for (int i = 1; i < n; ++i) b = joined(b, r[i]);
    return b;
}

// Takes r out of what shows of k.
void cover(kept& k, const rect& r) {
    // Most drawing lies clear of most of what is kept.
    if (!overlap(k.bounds, r)) return;
    rect left[4 * kept::max_pieces];
    int n = 0;
    for (int i = 0; i < k.pieces; ++i) {
        const rect& a = k.shows[i];
        if (!overlap(a, r)) {
            left[n++] = a;
            continue;
        }
        const int top = std::max(a.y0, r.y0);
        const int bottom = std::min(a.y1, r.y1);
        if (a.y0 < r.y0) left[n++] = rect{a.x0, a.y0, a.x1, r.y0};
        if (r.y1 < a.y1) left[n++] = rect{a.x0, r.y1, a.x1, a.y1};
        if (a.x0 < r.x0) left[n++] = rect{a.x0, top, r.x0, bottom};
        if (r.x1 < a.x1) left[n++] = rect{r.x1, top, a.x1, bottom};
    }
    k.pieces = std::min(n, kept::max_pieces);
    if (n == 0) return;
    k.bounds = bounds_of(left, n);
    if (n > kept::max_pieces) {
        k.shows[0] = k.bounds;
        k.pieces = 1;
    } else {
        std::copy_n(left, n, k.shows);
    }
}

// Keeps an operation whose pixels lie within bounds, and that writes every
// pixel of opaque (empty where it leaves some of its bounds as they were),
// dropping those that it hides entirely.
void keep(kept k, const rect& bounds, const rect& opaque) {
    k.shows[0] = on_canvas(bounds);
    k.bounds = k.shows[0];
    k.pieces = 1;
    if (k.shows[0].empty()) return;
    const rect hides = on_canvas(opaque);
    if (!hides.empty()) {
        for (kept& earlier : kept_list) cover(earlier, hides);
        kept_list.erase(std::remove_if(kept_list.begin(), kept_list.end(),
                                       [](const kept& e) { return e.pieces == 0; }),
                        kept_list.end());
    }
    kept_list.push_back(std::move(k));
}

// The device pixels of the logical rectangle [x0, x1) x [y0, y1), which
// lies on the canvas, filled with rgb: the first row pixel by pixel, the
// others copied from it. The copy moves many pixels at a time, the loop
// one, and at a scale of 2 the cells an answer to a press fills are four
// times the pixels. Caller holds the lock.
void paint_block(int x0, int y0, int x1, int y1, std::uint32_t rgb) {
    const int n = picture.scale120;
    const std::size_t left = static_cast<std::size_t>(device_of(x0, n));
    const std::size_t across = static_cast<std::size_t>(device_of(x1, n)) - left;
    const int top = device_of(y0, n);
    const int bottom = device_of(y1, n);
    if (across == 0 || bottom <= top) return;
    std::uint32_t* first = &picture.pixels[static_cast<std::size_t>(top) * picture.width + left];
    std::fill(first, first + across, rgb);
    for (int y = top + 1; y < bottom; ++y)
        std::memcpy(&picture.pixels[static_cast<std::size_t>(y) * picture.width + left], first,
                    across * sizeof *first);
}

// A logical pixel, clipped to the canvas; caller holds the lock.
void plot(int x, int y, std::uint32_t rgb) {
    if (x < 0 || y < 0 || x >= picture.logical_width || y >= picture.logical_height) return;
    paint_block(x, y, x + 1, y + 1, rgb);
}

// Bresenham from (x1, y1) towards (x2, y2), stopping before the end point,
// so a line from (x, 0) to (x, h) covers exactly rows 0 to h - 1; caller
// holds the lock.
void draw_line(int x1, int y1, int x2, int y2, std::uint32_t rgb) {
    const int dx = std::abs(x2 - x1);
    const int dy = -std::abs(y2 - y1);
    const int sx = x1 < x2 ? 1 : -1;
    const int sy = y1 < y2 ? 1 : -1;
    int err = dx + dy;
    canvas_drawn(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1, std::max(y1, y2) + 1);
    int x = x1;
    int y = y1;
    while (x != x2 || y != y2) {
        plot(x, y, rgb);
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

// The pixels of a line across or down, a rectangle one pixel high or wide;
// empty for any other line.
rect straight_line(int x1, int y1, int x2, int y2) {
    if (y1 == y2) return x1 < x2 ? rect{x1, y1, x2, y1 + 1} : rect{x2 + 1, y1, x1 + 1, y1 + 1};
    if (x1 == x2) return y1 < y2 ? rect{x1, y1, x1 + 1, y2} : rect{x1, y2 + 1, x1 + 1, y1 + 1};
    return rect{};
}

// canvas_fill's work: false where it had nothing to fill or was skipped.
bool fill(int x0, int y0, int x1, int y1, std::uint32_t rgb) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, picture.logical_width);
    y1 = std::min(y1, picture.logical_height);
    if (x1 <= x0 || y1 <= y0) return false;
    for (const solid_rect& s : solids)
        if (s.x0 == x0 && s.y0 == y0 && s.x1 == x1 && s.y1 == y1 && s.rgb == rgb) return false;
    paint_block(x0, y0, x1, y1, rgb);
    canvas_drawn(x0, y0, x1, y1);
    if (solids.size() == max_solids) solids.erase(solids.begin());
    solids.push_back(solid_rect{x0, y0, x1, y1, rgb});
    return true;
}

// The canvas's own memory for its size, all black, in place of any before.
void own_pixels() {
    const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
    auto* fresh = static_cast<std::uint32_t*>(std::calloc(std::max<std::size_t>(n, 1), 4));
    if (!fresh) throw std::bad_alloc();
    picture.own.reset(fresh);
    picture.pixels = fresh;
}

// Sizes the pixels to the logical size at the canvas's scale, all black.
void size_pixels() {
    picture.width = device_of(picture.logical_width, picture.scale120);
    picture.height = device_of(picture.logical_height, picture.scale120);
    own_pixels();
    being_read = false;
    picture.damage = {};
    picture.damage.add(rect{0, 0, picture.width, picture.height});
}

}  // namespace

std::unique_lock<std::mutex> lock_to_draw() {
    std::unique_lock<std::mutex> hold(canvas_lock);
    if (being_read && !read_done.wait_for(hold, read_patience, [] { return !being_read; }))
        being_read = false;
    return hold;
}

void canvas_read_begins() { being_read = true; }

void canvas_read_ends() {
    being_read = false;
    read_done.notify_all();
}

void canvas_use_pixels(std::uint32_t* memory, bool holds_the_picture) {
    const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
    if (memory) {
        if (memory != picture.pixels && !holds_the_picture) std::copy_n(picture.pixels, n, memory);
        picture.pixels = memory;
        picture.own.reset();
    } else if (!picture.own) {
        const std::uint32_t* lent = picture.pixels;
        own_pixels();
        std::copy_n(lent, n, picture.pixels);
    }
    canvas_read_ends();
}

void canvas_open(int width, int height) {
    {
        const std::unique_lock<std::mutex> hold = lock_to_draw();
        picture.logical_width = std::max(width, 0);
        picture.logical_height = std::max(height, 0);
        size_pixels();
        solids.clear();
        kept_list.clear();
        draw_color = WHITE;
        fill_color = WHITE;
    }
    canvas_changed();
    game_busy();
}

void canvas_rescale(double scale) {
    // Compared in 120ths, so that a scale and its rounding are the same.
    const int n = std::isfinite(scale)
                      ? static_cast<int>(std::lround(std::clamp(
                            scale * scale_unit, 1.0 * scale_unit, 1.0 * max_scale * scale_unit)))
                      : scale_unit;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        if (n == picture.scale120) return;
        picture.scale120 = n;
        size_pixels();
        solids.clear();
        // The same drawing code at the new scale, over a black canvas as at
        // the start: the very picture drawn at this scale from the start,
        // but for what later drawing hid anyway.
        for (const kept& k : kept_list) switch (k.what) {
            case kept::kind::fill:
                canvas_fill(k.x0, k.y0, k.x1, k.y1, k.rgb);
                break;
            case kept::kind::line:
                draw_line(k.x0, k.y0, k.x1, k.y1, k.rgb);
                break;
            case kept::kind::text:
                text_redraw(k.x0, k.y0, k.text, k.rgb);
                break;
            }
        picture.damage = {};
        picture.damage.add(rect{0, 0, picture.width, picture.height});
    }
    canvas_changed();
}

void canvas_fill(int x0, int y0, int x1, int y1, std::uint32_t rgb) { fill(x0, y0, x1, y1, rgb); }

int device_of(int logical, int scale120) {
    // Halves up, also below zero: floor((x n + 60) / 120).
    const long long scaled = static_cast<long long>(logical) * scale120 + scale_unit / 2;
    const long long down = scaled / scale_unit;
    return static_cast<int>(scaled % scale_unit < 0 ? down - 1 : down);
}

int logical_of(int device, int scale120) {
    if (scale120 <= 0) return device;
    // A first guess from the scale, then the block that holds the pixel:
    // device_of(x) <= device < device_of(x + 1).
    int x = static_cast<int>(static_cast<long long>(device) * scale_unit / scale120);
    while (device_of(x, scale120) > device) --x;
    while (device_of(x + 1, scale120) <= device) ++x;
    return x;
}

void canvas_drawn(int x0, int y0, int x1, int y1) {
    const int n = picture.scale120;
    picture.damage.add(
        rect{device_of(x0, n), device_of(y0, n), device_of(x1, n), device_of(y1, n)});
    solids.erase(std::remove_if(solids.begin(), solids.end(),
                                [=](const solid_rect& s) {
                                    return s.x0 < x1 && x0 < s.x1 && s.y0 < y1 && y0 < s.y1;
                                }),
                 solids.end());
}

canvas::region take_damage() {
    canvas::region taken;
    for (int i = 0; i < picture.damage.count; ++i) {
        rect d = picture.damage.parts[i];
        d.x0 = std::max(d.x0, 0);
        d.y0 = std::max(d.y0, 0);
        d.x1 = std::min(d.x1, picture.width);
        d.y1 = std::min(d.y1, picture.height);
        taken.add(d);
    }
    picture.damage = {};
    return taken;
}

namespace {

bool overlap_or_touch(const rect& a, const rect& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

}  // namespace

void canvas::region::add(const rect& r) {
    if (r.empty()) return;
    rect grown = r;
    // Whatever the new part meets is joined to it, and what the joined part
    // then meets too.
    for (bool merged = true; merged;) {
        merged = false;
        for (int i = 0; i < count; ++i) {
            if (!overlap_or_touch(parts[i], grown)) continue;
            grown = joined(parts[i], grown);
            parts[i] = parts[--count];
            merged = true;
            break;
        }
    }
    if (count < max_parts) {
        parts[count++] = grown;
        return;
    }
    int best = 0;
    for (int i = 1; i < count; ++i)
        if (joined(parts[i], grown).area() - parts[i].area() <
            joined(parts[best], grown).area() - parts[best].area())
            best = i;
    const rect big = joined(parts[best], grown);
    parts[best] = parts[--count];
    add(big);
}

canvas::rect canvas::region::bounds() const { return count > 0 ? bounds_of(parts, count) : rect{}; }

long canvas::region::area() const {
    long sum = 0;
    for (int i = 0; i < count; ++i) sum += parts[i].area();
    return sum;
}

std::uint32_t current_rgb() { return to_rgb(draw_color); }

void keep_text(int x, int y, int advance, int height, const std::string& text, std::uint32_t rgb) {
    const rect box{x, y, x + advance, y + height};
    keep(kept{kept::kind::text, rgb, x, y, box.x1, box.y1, text, {}, 0, {}}, box, box);
}

std::size_t kept_operations() { return kept_list.size(); }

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
        const std::unique_lock<std::mutex> hold = lock_to_draw();
        const std::uint32_t rgb = to_rgb(fill_color);
        // A skipped fill is kept already: nothing has drawn over the one it
        // repeats.
        if (fill(left, top, right, bottom, rgb)) {
            const rect r = on_canvas(rect{left, top, right, bottom});
            keep(kept{kept::kind::fill, rgb, r.x0, r.y0, r.x1, r.y1, {}, {}, 0, {}}, r, r);
        }
    }
    canvas_changed();
    game_busy();
}

void line(int x1, int y1, int x2, int y2) {
    {
        const std::unique_lock<std::mutex> hold = lock_to_draw();
        const std::uint32_t rgb = current_rgb();
        draw_line(x1, y1, x2, y2, rgb);
        const rect straight = straight_line(x1, y1, x2, y2);
        if (straight.empty()) {
            // A slanting line writes the very pixels of the same line drawn
            // before it, whatever lies between.
            kept_list.erase(std::remove_if(kept_list.begin(), kept_list.end(),
                                           [&](const kept& k) {
                                               return k.what == kept::kind::line && k.x0 == x1 &&
                                                      k.y0 == y1 && k.x1 == x2 && k.y1 == y2;
                                           }),
                            kept_list.end());
        }
        // The end point is not drawn: a line across or down lies within its
        // rectangle exactly, so that the next one drawn over it hides it.
        const rect bounds = straight.empty() ? rect{std::min(x1, x2), std::min(y1, y2),
                                                    std::max(x1, x2) + 1, std::max(y1, y2) + 1}
                                             : straight;
        if (x1 != x2 || y1 != y2)
            keep(kept{kept::kind::line, rgb, x1, y1, x2, y2, {}, {}, 0, {}}, bounds, straight);
    }
    canvas_changed();
    game_busy();
}
