// What the system's own text (FreeType on Linux, linux/text_freetype.cpp;
// GDI on Windows, windows/text_gdi.cpp) gives the layout that every system
// shares (text_layout.cpp): one face, opened by text_open at scale 1 and
// again for each scale the canvas draws at, its glyphs and their places on
// a line. Not for the game.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace gfx {

// The one text style, which every system's face is sized to: ascent plus
// descent, in pixels.
inline constexpr int text_height = 21;
// The style's average character width, in pixels: the face is stretched
// horizontally until its average is this wide.
inline constexpr double text_average_width = 12.0;

// The classic average character width of a face: the advances of the
// lowercase letters and the space, weighted by how often each occurs in
// English text, per thousand.
struct weight {
    char ch;
    int per_thousand;
};
inline constexpr weight average_weights[] = {
    {'a', 64}, {'b', 14}, {'c', 27}, {'d', 35}, {'e', 100}, {'f', 20}, {'g', 14},
    {'h', 42}, {'i', 63}, {'j', 3},  {'k', 6},  {'l', 35},  {'m', 20}, {'n', 56},
    {'o', 56}, {'p', 17}, {'q', 4},  {'r', 49}, {'s', 56},  {'t', 71}, {'u', 31},
    {'v', 10}, {'w', 18}, {'x', 3},  {'y', 18}, {'z', 2},   {' ', 166}};

// One glyph as the face draws it: its advance in 64ths of a pixel, and its
// coverage (0 to 255), width x rows, with its top-left corner left pixels
// right of the pen and top pixels above the baseline.
struct glyph_image {
    long advance = 0;
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<std::uint8_t> coverage;
};

// A text laid out on one line in the face for one scale: each glyph with
// its pen position in 64ths of a pixel, the glyphs' advances with the face's
// kerning between each pair, and the box about the glyphs' pixels and the
// pens' end, from (left, top) relative to the first pen at the ascent; and
// the face's ascent and height (ascent plus descent) in whole pixels.
struct line_layout {
    std::vector<std::pair<const glyph_image*, long>> glyphs;
    int left = 0, top = 0, right = 0, bottom = 0;
    int ascent = 0;
    int rows = 0;

    // The next glyph, its pen at pen, in a face whose ascent is
    // face_ascent: the box grows about its pixels.
    void add(const glyph_image* g, long pen, int face_ascent);
    // The line ends with the pen at pen: a text of spaces alone is as wide
    // as its advance.
    void end_at(long pen);
};

// The face's height at scale 1, a text's box and the step between lines;
// 0 until text_open has opened it. Caller holds canvas_lock.
int face_rows();
// text laid out in the face for scale120, opened the first time; false
// where that face cannot be had (for want of memory), and the text is then
// drawn as its box alone. The glyphs stay valid until text is laid out
// again at the same scale, or at two other scales. Caller holds canvas_lock.
bool face_line(const char* text, int scale120, line_layout& line);
// Whether the face for scale120 moves the pair of digits apart or together
// by a pixel or more (true where the face cannot be had). Caller holds
// canvas_lock.
bool face_kerns(char first, char second, int scale120);

struct text_image;

// The coverage of line's glyphs into image's alpha (image.width x
// image.rows, already sized), or-ed where glyphs overlap, the image's
// top-left at (line.left, top) from the first pen at the face's ascent.
void cover(const line_layout& line, int ascent, int top, text_image& image);

// The next character of UTF-8 text, and text moved past it; a byte that
// begins no well-formed sequence is one U+FFFD.
unsigned long next_character(const char*& text);

}  // namespace gfx
