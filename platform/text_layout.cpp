// The text's layout, the same on every system: a text's box, its glyphs
// put together into one image from the face's layout (FreeType's on Linux,
// GDI's on Windows), the counter's numbers from its digits' images,
// and the image drawn on its opaque black box in the canvas.
#include <algorithm>
#include <memory>
#include <vector>

#include "graphics.h"
#include "internal.h"
#include "text.h"

std::ostringstream bgiout;

namespace gfx {

namespace {

// Whole pixels of a length in 64ths, rounded down.
int floor_px(long v) { return static_cast<int>((v & -64) / 64); }

}  // namespace

void line_layout::add(const glyph_image* g, long pen, int face_ascent) {
    glyphs.emplace_back(g, pen);
    const int x = floor_px(pen) + g->left;
    const int y = face_ascent - g->top;
    left = std::min(left, x);
    right = std::max(right, x + g->width);
    top = std::min(top, y);
    bottom = std::max(bottom, y + g->rows);
}

void line_layout::end_at(long pen) { right = std::max(right, floor_px(pen)); }

void cover(const line_layout& line, int ascent, int top, text_image& image) {
    for (const auto& [g, pen] : line.glyphs) {
        const int gx = floor_px(pen) + g->left - line.left;
        const int gy = ascent - g->top - top;
        const int rows = std::min(g->rows, image.rows - gy);
        for (int y = std::max(0, -gy); y < rows; ++y)
            for (int x = 0; x < g->width; ++x)
                image.alpha[static_cast<std::size_t>(gy + y) * image.width + gx + x] |=
                    g->coverage[static_cast<std::size_t>(y) * g->width + x];
    }
}

unsigned long next_character(const char*& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const int length = s[0] < 0x80   ? 1
                       : s[0] < 0xC2 ? 0
                       : s[0] < 0xE0 ? 2
                       : s[0] < 0xF0 ? 3
                       : s[0] < 0xF5 ? 4
                                     : 0;
    unsigned long c = length == 1 ? s[0] : s[0] & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            ++text;
            return 0xFFFD;
        }
        c = c << 6 | (s[i] & 0x3F);
    }
    const bool shortest = length < 3 || c >= (length == 3 ? 0x800UL : 0x10000UL);
    if (length == 0 || !shortest || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        ++text;
        return 0xFFFD;
    }
    text += length;
    return c;
}

}  // namespace gfx

using namespace gfx;

void settextstyle(int /*font*/, int /*direction*/, int /*charsize*/) {
    // One face at one size serves every style the game asks for; it was
    // opened with the window, so setting a style costs nothing.
}

namespace gfx {

namespace {

// The text drawn whole in the face for scale, on the box it takes at scale
// 1; caller holds the lock. Where glyphs overlap, as a kerned pair's can,
// their coverage is or-ed bit by bit, as the pictures have always been
// drawn, not summed or taken at its greatest.
text_image shaped(const char* text, int scale120) {
    text_image image;
    image.text = text;
    image.scale120 = scale120;
    image.height = face_rows();
    if (image.height == 0) return image;
    // The box is as wide as the text's advance at scale 1, so that at any
    // scale the text sits where it sits there and covers what it covers
    // there.
    line_layout one;
    if (!face_line(text, scale_unit, one)) return image;
    image.advance = one.right - one.left;
    // Nothing to draw, but the box still takes the text's advance.
    line_layout line;
    if (scale120 == scale_unit)
        line = std::move(one);
    else if (!face_line(text, scale120, line))
        return image;
    image.width = line.right - line.left;
    if (image.width <= 0) {
        image.width = 0;
        return image;
    }
    image.rows = line.rows;
    image.alpha.assign(static_cast<std::size_t>(image.width) * image.rows, 0);
    cover(line, line.ascent, line.top, image);
    return image;
}

// The counter shows a new number at every press, and shaping it cost more
// processor time than the rest of the answer to the press together: the
// shaping code and its tables are out of the processor's cache by the time
// a press comes. Digits are tabular in text faces and seldom kerned against
// each other ("11" is, in some), so a number whose digit pairs the face does
// not kern is drawn digit by digit from images rendered once for each
// scale (faces_at): the same picture as the number shaped whole.
// The digits' images and what is known of their pairs, for one scale: kept
// for scale 1 and the few scales last used, as the faces are.
struct digits_at {
    int scale120 = scale_unit;
    text_image digits[10];
    // Per pair of digits: 0 not yet asked, 1 kerned, 2 not kerned.
    std::uint8_t pairs[10][10] = {};
};
// Scale 1 first, then the others, the one last used last. Never destroyed:
// the window's thread may still draw text while the program's statics are
// torn down at its exit.
std::vector<std::unique_ptr<digits_at>>& kept_digits = *new std::vector<std::unique_ptr<digits_at>>;
constexpr std::size_t max_kept_digits = 5;

digits_at& digits_for(int scale120) {
    std::vector<std::unique_ptr<digits_at>>& kept = kept_digits;
    if (kept.empty()) kept.push_back(std::make_unique<digits_at>());
    if (scale120 == scale_unit) return *kept.front();
    for (std::size_t i = 1; i < kept.size(); ++i) {
        if (kept[i]->scale120 != scale120) continue;
        std::rotate(kept.begin() + static_cast<std::ptrdiff_t>(i),
                    kept.begin() + static_cast<std::ptrdiff_t>(i) + 1, kept.end());
        return *kept.back();
    }
    if (kept.size() >= max_kept_digits) kept.erase(kept.begin() + 1);
    kept.push_back(std::make_unique<digits_at>());
    kept.back()->scale120 = scale120;
    return *kept.back();
}

bool kerned(char first, char second, int scale120) {
    std::uint8_t& known = digits_for(scale120).pairs[first - '0'][second - '0'];
    if (known == 0) known = face_kerns(first, second, scale120) ? 1 : 2;
    return known == 1;
}

// A number of digits that are kerned neither in the face at scale 1, which
// lays out its box, nor in the face for scale120, which draws it.
bool drawn_by_digits(const char* text, int scale120) {
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        if (c != text && (kerned(c[-1], *c, scale_unit) || kerned(c[-1], *c, scale120)))
            return false;
    }
    return true;
}

const text_image& digit_image(char digit, int scale120) {
    text_image& image = digits_for(scale120).digits[digit - '0'];
    if (image.advance == 0) {
        const char text[] = {digit, '\0'};
        image = shaped(text, scale120);
    }
    return image;
}

text_image number_image(const char* text, int scale120) {
    text_image number;
    number.text = text;
    number.scale120 = scale120;
    number.height = face_rows();
    for (const char* c = text; *c; ++c) {
        const text_image& digit = digit_image(*c, scale120);
        number.advance += digit.advance;
        number.width += digit.width;
        number.rows = std::max(number.rows, digit.rows);
    }
    number.alpha.assign(static_cast<std::size_t>(number.width) * number.rows, 0);
    int left = 0;
    for (const char* c = text; *c; ++c) {
        const text_image& digit = digit_image(*c, scale120);
        const int rows = std::min(digit.rows, number.rows);
        for (int y = 0; y < rows; ++y)
            std::copy_n(&digit.alpha[static_cast<std::size_t>(y) * digit.width], digit.width,
                        &number.alpha[static_cast<std::size_t>(y) * number.width + left]);
        left += digit.width;
    }
    return number;
}

// What outtextxy draws for text at scale120; caller holds the lock.
text_image composed(const char* text, int scale120) {
    return drawn_by_digits(text, scale120) ? number_image(text, scale120) : shaped(text, scale120);
}

// Draws the image's box black at logical (x, y) and its coverage in rgb
// over it, its corner at the box's device corner and clipped to the box's
// device pixels; caller holds the lock. The image is the canvas's scale's.
void paint(int x, int y, const text_image& image, std::uint32_t rgb) {
    canvas_fill(x, y, x + image.advance, y + image.height, 0x000000);
    canvas_drawn(x, y, x + image.advance, y + image.height);
    const int n = picture.scale120;
    const int left = device_of(x, n);
    const int top = device_of(y, n);
    const int width = std::min(image.width, device_of(x + image.advance, n) - left);
    const int rows = std::min(image.rows, device_of(y + image.height, n) - top);
    for (int gy = 0; gy < rows; ++gy) {
        const int py = top + gy;
        if (py < 0 || py >= picture.height) continue;
        for (int gx = 0; gx < width; ++gx) {
            const int px = left + gx;
            if (px < 0 || px >= picture.width) continue;
            const std::uint32_t a = image.alpha[static_cast<std::size_t>(gy) * image.width + gx];
            if (a == 0) continue;
            auto scale = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            picture.pixels[static_cast<std::size_t>(py) * picture.width + px] =
                scale(rgb >> 16 & 0xFF) << 16 | scale(rgb >> 8 & 0xFF) << 8 | scale(rgb & 0xFF);
        }
    }
}

}  // namespace

text_image text_shaped(const char* text) {
    std::lock_guard<std::mutex> hold(canvas_lock);
    return shaped(text, picture.scale120);
}

void text_paint(int x, int y, const text_image& image) {
    {
        const std::unique_lock<std::mutex> hold = lock_to_draw();
        const std::uint32_t rgb = current_rgb();
        if (image.scale120 == picture.scale120) {
            paint(x, y, image, rgb);
        } else {
            paint(x, y, shaped(image.text.c_str(), picture.scale120), rgb);
        }
        keep_text(x, y, image.advance, image.height, image.text, rgb);
    }
    canvas_changed();
    game_busy();
}

void text_redraw(int x, int y, const std::string& text, std::uint32_t rgb) {
    paint(x, y, composed(text.c_str(), picture.scale120), rgb);
}

}  // namespace gfx

void outtextxy(int x, int y, const char* text) {
    if (!text || !*text) return;
    {
        const std::unique_lock<std::mutex> hold = lock_to_draw();
        if (face_rows() == 0) return;
        const text_image image = composed(text, picture.scale120);
        const std::uint32_t rgb = current_rgb();
        paint(x, y, image, rgb);
        keep_text(x, y, image.advance, image.height, image.text, rgb);
    }
    canvas_changed();
    game_busy();
}

void outstreamxy(int x, int y) {
    const std::string text = bgiout.str();
    bgiout.str("");
    bgiout.clear();
    int step = 0;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        step = face_rows();
    }
    std::size_t start = 0;
    for (int row = 0; start <= text.size(); ++row) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) outtextxy(x, y + row * step, text.substr(start, end - start).c_str());
        if (end == text.size()) break;
        start = end + 1;
    }
}
