// Text: finds the serif face through fontconfig, opens it once with
// FreeType at the size that makes it 21 pixels high and 12 pixels wide on
// average, and once more for each larger scale the canvas draws at, at that
// many times the size (1.5 times at 1.5), and draws strings on an opaque
// black box laid out as at scale 1. Shared by all three window backends.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <malloc.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_BITMAP_H

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include "graphics.h"
#include "internal.h"

std::ostringstream bgiout;

namespace gfx {

namespace {

// The face asked of fontconfig; where it is missing, fontconfig gives a
// metric-compatible or at least a serif face.
constexpr const char* face_name = "Times New Roman:style=Regular";
// Ascent plus descent of the one text style, in pixels.
constexpr int text_height = 21;
// The style's average character width, in pixels: the face is stretched
// horizontally until its average is this wide.
constexpr double text_average_width = 12.0;

// The classic average character width of a face: the advances of the
// lowercase letters and the space, weighted by how often each occurs in
// English text, per thousand.
struct weight {
    char ch;
    int per_thousand;
};
constexpr weight average_weights[] = {
    {'a', 64}, {'b', 14}, {'c', 27}, {'d', 35}, {'e', 100}, {'f', 20}, {'g', 14},
    {'h', 42}, {'i', 63}, {'j', 3},  {'k', 6},  {'l', 35},  {'m', 20}, {'n', 56},
    {'o', 56}, {'p', 17}, {'q', 4},  {'r', 49}, {'s', 56},  {'t', 71}, {'u', 31},
    {'v', 10}, {'w', 18}, {'x', 3},  {'y', 18}, {'z', 2},   {' ', 166}};

// FreeType's library and the face at scale 1; a larger scale's face is
// opened the first time text is drawn at it (faces_at). Every use of
// FreeType holds canvas_lock: a library and its faces serve one thread at a
// time, and the canvas may be drawn again at another scale by the window's
// thread.
FT_Library library = nullptr;
FT_Face font = nullptr;
// What the face at scale 1 was opened from, and its horizontal resolution.
std::string face_file;
int face_hdpi = 0;
// The face's height at scale 1: a text's box and the step between lines.
int text_rows = text_height;

// Glyphs are hinted lightly: stems snap to the pixel grid vertically alone
// and the advances stay unhinted, so that a label at any scale is that many
// times as wide as at scale 1, give or take a pixel.
constexpr FT_Int32 load_flags = FT_LOAD_TARGET_LIGHT;

// Whole pixels of a length in 64ths, rounded down and up.
int floor_px(FT_Pos v) { return static_cast<int>((v & -64) / 64); }
int ceil_px(FT_Pos v) { return floor_px(v + 63); }

// FreeType's own words for its error.
std::string freetype_says(FT_Error error) {
    struct words_for {
        int code;
        const char* words;
    };
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST \
    }                     \
    ;
    static const words_for errors[] =
#include FT_ERRORS_H
        for (const words_for& e : errors) if (e.code == error) return e.words;
    return "FreeType error " + std::to_string(error);
}

// Each fontconfig call that makes something (a pattern, a match) or edits
// one gives nothing, or false, where its allocations failed: the start is
// then short of memory, and goes no further.
std::string find_face(std::string& error, const char* pattern_text = face_name) {
    constexpr const char* short_of_memory = "out of memory looking for a font";
    if (!FcInit()) {
        error = "fontconfig could not be initialised";
        return {};
    }
    std::string file;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
    FcPattern* match = nullptr;
    FcResult result = FcResultNoMatch;
    if (!pattern || !FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
        error = short_of_memory;
    } else {
        FcDefaultSubstitute(pattern);
        match = FcFontMatch(nullptr, pattern, &result);
        FcChar8* path = nullptr;
        if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
            file = reinterpret_cast<const char*>(path);
        else if (!match && result == FcResultOutOfMemory)
            error = short_of_memory;
        else
            error = "fontconfig found no font for \"Times New Roman\"";
    }
    if (match) FcPatternDestroy(match);
    if (pattern) FcPatternDestroy(pattern);
    // Nothing else is asked of fontconfig: give back its configuration and
    // caches, and return the heap pages they held to the system (some
    // 130 KB here) instead of keeping them for allocations that never come.
    FcFini();
    malloc_trim(0);
    return file;
}

// Sizes the face at text_height points, hdpi and vdpi dots an inch across
// and down (0: 72). A face of bitmaps alone has no such size: it takes its
// largest strike, or the text_height-th where it has more.
bool set_size(FT_Face face, unsigned hdpi, unsigned vdpi) {
    if (FT_IS_SCALABLE(face))
        return FT_Set_Char_Size(face, 0, FT_F26Dot6{text_height} * 64, hdpi, vdpi) == 0;
    if (face->num_fixed_sizes <= 0) return false;
    return FT_Select_Size(face, std::min(text_height, face->num_fixed_sizes - 1)) == 0;
}

// The face's ascent and its height, ascent plus descent, in whole pixels
// at its size, each rounded up.
int ascent_of(FT_Face face) {
    return FT_IS_SCALABLE(face) ? ceil_px(FT_MulFix(face->ascender, face->size->metrics.y_scale))
                                : ceil_px(face->size->metrics.ascender);
}
int height_of(FT_Face face) {
    return FT_IS_SCALABLE(face)
               ? ceil_px(FT_MulFix(face->ascender - face->descender, face->size->metrics.y_scale))
               : ceil_px(face->size->metrics.height);
}

// The face's average character width as a fraction of its em, from its own
// advances: measured at an em of em_px pixels, unhinted, so that each
// advance is exact to a font unit for the usual 1,000- and 2,048-unit ems.
// Zero where the face lacks the letters or is made of bitmaps.
double average_width_per_em(FT_Face face) {
    constexpr int em_px = 2048;
    if (!FT_IS_SCALABLE(face) || FT_Set_Char_Size(face, 0, FT_F26Dot6{em_px} * 64, 72, 72) != 0)
        return 0;
    long sum = 0;
    for (const weight& w : average_weights) {
        if (FT_Load_Glyph(face, FT_Get_Char_Index(face, static_cast<FT_ULong>(w.ch)),
                          FT_LOAD_NO_HINTING) != 0)
            return 0;
        sum += static_cast<long>(w.per_thousand) * ceil_px(face->glyph->metrics.horiAdvance);
    }
    return static_cast<double>(sum) / 1000.0 / em_px;
}

// n times x, in 120ths, to the nearest whole number.
int times(int x, int scale120) { return device_of(x, scale120); }

// Sizes the face for scale120: ascent plus descent text_height times the
// scale in pixels, at hdpi times the scale horizontally (0: as vertically),
// so that its average width is the scale times the one at scale 1 and its
// glyphs lie where the scale times theirs at scale 1 do, within a pixel or
// two of rounding. False where it has no usable glyphs.
bool size_face(FT_Face face, int scale120, int hdpi) {
    const int height = times(text_height, scale120);
    // Whole point sizes step by more than a pixel of height, so step the
    // vertical resolution instead: each step of dpi grows the face by
    // text_height / 72 of a pixel.
    int dpi = times(72, scale120);
    for (int d = times(24, scale120); d <= times(288, scale120); ++d) {
        if (!set_size(face, static_cast<unsigned>(d), static_cast<unsigned>(d))) break;
        if (height_of(face) > height) break;
        dpi = d;
        if (height_of(face) == height) break;
    }
    const int across = hdpi > 0 ? times(hdpi, scale120) : dpi;
    return set_size(face, static_cast<unsigned>(across), static_cast<unsigned>(dpi)) &&
           height_of(face) > 0;
}

// One glyph of a face as drawn: its advance in 64ths of a pixel, and its
// coverage, width x rows, with its top-left corner left pixels right of
// the pen and top pixels above the baseline.
struct glyph_image {
    FT_Pos advance = 0;
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<std::uint8_t> coverage;
};

// What is kept for text at one scale: the face, its ascent, the glyphs
// drawn with it, and for the counter, each digit's image and whether the
// face kerns each pair of digits (see drawn_by_digits).
struct faces_at {
    int scale120 = scale_unit;
    // Where it cannot be had (the same face opened at scale 1, so only for
    // want of memory), nullptr, and text at that scale is drawn as its box
    // alone.
    FT_Face face = nullptr;
    int ascent = 0;
    // By glyph index: a label or the counter is drawn again and again from
    // the same few glyphs.
    std::unordered_map<FT_UInt, glyph_image> glyphs;
    text_image digits[10];
    // Per pair of digits: 0 not yet asked, 1 kerned, 2 not kerned.
    std::uint8_t pairs[10][10] = {};
    ~faces_at() {
        if (face && face != font) FT_Done_Face(face);
    }
};
// Scale 1 first, then the others most recently used first. A screen's scale
// changes seldom, but a fractional one can take any of 361 values, so only
// a few are kept open.
// Never destroyed: the window's thread may still draw text while the
// program's statics are torn down at its exit.
std::vector<std::unique_ptr<faces_at>>& kept_faces = *new std::vector<std::unique_ptr<faces_at>>;
constexpr std::size_t max_kept_faces = 4;
// Glyphs kept for each face, at most, before a text is laid out.
constexpr std::size_t max_kept_glyphs = 256;

// The text kept for scale120, opened the first time; caller holds the lock.
// What it returns stays valid until the text of two other scales is asked
// for.
faces_at& faces_for(int scale120) {
    if (kept_faces.empty()) kept_faces.push_back(std::make_unique<faces_at>());
    if (kept_faces.front()->face != font) {
        kept_faces.front()->face = font;
        kept_faces.front()->ascent = font ? ascent_of(font) : 0;
    }
    for (std::size_t i = 0; i < kept_faces.size(); ++i) {
        if (kept_faces[i]->scale120 != scale120) continue;
        if (i > 1)
            std::rotate(kept_faces.begin() + 1, kept_faces.begin() + i, kept_faces.begin() + i + 1);
        return *kept_faces[std::min<std::size_t>(i, 1)];
    }
    auto made = std::make_unique<faces_at>();
    made->scale120 = scale120;
    if (font && FT_New_Face(library, face_file.c_str(), 0, &made->face) != 0) made->face = nullptr;
    if (made->face && !size_face(made->face, scale120, face_hdpi)) {
        FT_Done_Face(made->face);
        made->face = nullptr;
    }
    if (made->face) made->ascent = ascent_of(made->face);
    if (kept_faces.size() > max_kept_faces) kept_faces.pop_back();
    // Scale 1, which lays out every box, stays first.
    return **kept_faces.insert(kept_faces.begin() + 1, std::move(made));
}

// The glyph of index drawn with at's face, rendered the first time it is
// asked for; nullptr where FreeType cannot load or render it. Caller holds
// the lock.
const glyph_image* glyph_for(faces_at& at, FT_UInt index) {
    const auto kept = at.glyphs.find(index);
    if (kept != at.glyphs.end()) return &kept->second;
    FT_Face face = at.face;
    if (FT_Load_Glyph(face, index, load_flags) != 0) return nullptr;
    FT_GlyphSlot slot = face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
        return nullptr;
    glyph_image g;
    // Unhinted, as the light hinting leaves it: in 16.16, to the nearest
    // 64th.
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face, index, load_flags, &advance) != 0) return nullptr;
    g.advance = (advance + (1 << 9)) >> 10;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    // A face of bitmaps may give them 1, 2 or 4 bits deep; every depth
    // becomes coverage of 0 to 255.
    FT_Bitmap gray;
    FT_Bitmap_Init(&gray);
    const FT_Bitmap* bitmap = &slot->bitmap;
    int grays = 256;
    if (bitmap->pixel_mode != FT_PIXEL_MODE_GRAY || bitmap->num_grays != 256) {
        if (FT_Bitmap_Convert(library, bitmap, &gray, 1) != 0) {
            FT_Bitmap_Done(library, &gray);
            return nullptr;
        }
        bitmap = &gray;
        grays = std::max<int>(2, bitmap->num_grays);
    }
    g.width = static_cast<int>(bitmap->width);
    g.rows = g.width > 0 ? static_cast<int>(bitmap->rows) : 0;
    g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
    for (int y = 0; y < g.rows; ++y) {
        const unsigned char* row = bitmap->buffer + static_cast<std::ptrdiff_t>(y) * bitmap->pitch;
        for (int x = 0; x < g.width; ++x)
            g.coverage[static_cast<std::size_t>(y) * g.width + x] =
                static_cast<std::uint8_t>(grays == 256 ? row[x] : row[x] * 255 / (grays - 1));
    }
    FT_Bitmap_Done(library, &gray);
    return &at.glyphs.emplace(index, std::move(g)).first->second;
}

// The next character of UTF-8 text, and text moved past it; a byte that
// begins no well-formed sequence is one U+FFFD.
FT_ULong next_character(const char*& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const int length = s[0] < 0x80   ? 1
                       : s[0] < 0xC2 ? 0
                       : s[0] < 0xE0 ? 2
                       : s[0] < 0xF0 ? 3
                       : s[0] < 0xF5 ? 4
                                     : 0;
    FT_ULong c = length == 1 ? s[0] : s[0] & (0x7F >> length);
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

// A text laid out on one line in at's face: each glyph's pen position in
// 64ths of a pixel, the glyphs' advances with the face's kerning between
// each pair, and the box about the glyphs' pixels and the pens' end, from
// (left, top) relative to the first pen at the ascent. Caller holds the
// lock.
struct line_layout {
    std::vector<std::pair<const glyph_image*, FT_Pos>> glyphs;
    int left = 0, top = 0, right = 0, bottom = 0;
};
line_layout laid_out(faces_at& at, const char* text) {
    // The game draws a few dozen glyphs; text of every script the face has
    // would keep thousands.
    if (at.glyphs.size() > max_kept_glyphs) at.glyphs.clear();
    line_layout line;
    line.bottom = height_of(at.face);
    FT_Pos pen = 0;
    FT_UInt previous = 0;
    while (*text) {
        const FT_UInt index = FT_Get_Char_Index(at.face, next_character(text));
        if (previous) {
            FT_Vector kerning{0, 0};
            FT_Get_Kerning(at.face, previous, index, FT_KERNING_UNFITTED, &kerning);
            pen += kerning.x;
        }
        previous = index;
        const glyph_image* g = glyph_for(at, index);
        if (!g) continue;
        line.glyphs.emplace_back(g, pen);
        const int x = floor_px(pen) + g->left;
        const int y = at.ascent - g->top;
        line.left = std::min(line.left, x);
        line.right = std::max(line.right, x + g->width);
        line.top = std::min(line.top, y);
        line.bottom = std::max(line.bottom, y + g->rows);
        pen += g->advance;
    }
    // A text of spaces alone is as wide as its advance.
    line.right = std::max(line.right, floor_px(pen));
    return line;
}

}  // namespace

bool text_open(std::string& error) {
    std::lock_guard<std::mutex> hold(canvas_lock);
    if (font) return true;
    if (!library) {
        const FT_Error started = FT_Init_FreeType(&library);
        if (started != 0) {
            library = nullptr;
            error = "cannot start FreeType: " + freetype_says(started);
            return false;
        }
    }
    const std::string file = find_face(error);
    if (file.empty()) return false;
    FT_Face opened = nullptr;
    const FT_Error refused = FT_New_Face(library, file.c_str(), 0, &opened);
    if (refused != 0) {
        error = "cannot open font " + file + ": " + freetype_says(refused);
        return false;
    }
    // The horizontal stretch comes from the face's own advances, so that a
    // substitute face is stretched to the same average width.
    const double average_per_em = average_width_per_em(opened);
    int hdpi = 0;
    if (average_per_em > 0) {
        // The horizontal resolution that makes the average width
        // text_average_width: at text_height points, the em is
        // text_height * hdpi / 72 pixels wide. One step of it moves the
        // average by about a ninth of a pixel.
        const double em_px = text_average_width / average_per_em;
        hdpi = std::clamp(static_cast<int>(std::lround(em_px * 72.0 / text_height)), 24, 1152);
    }
    if (!size_face(opened, scale_unit, hdpi)) {
        error = "font " + file + " has no usable glyphs";
        FT_Done_Face(opened);
        return false;
    }
    face_file = file;
    face_hdpi = hdpi;
    text_rows = height_of(opened);
    font = opened;
    return true;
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
    if (!font) return image;
    image.height = text_rows;
    // The box is as wide as the text's advance at scale 1, so that at any
    // scale the text sits where it sits there and covers what it covers
    // there.
    const line_layout one = laid_out(faces_for(scale_unit), text);
    image.advance = one.right - one.left;
    faces_at& at = faces_for(scale120);
    // Nothing to draw, but the box still takes the text's advance.
    if (!at.face) return image;
    const line_layout line = scale120 == scale_unit ? one : laid_out(at, text);
    image.width = line.right - line.left;
    if (image.width <= 0) {
        image.width = 0;
        return image;
    }
    image.rows = height_of(at.face);
    image.alpha.assign(static_cast<std::size_t>(image.width) * image.rows, 0);
    for (const auto& [g, pen] : line.glyphs) {
        const int left = floor_px(pen) + g->left - line.left;
        const int top = at.ascent - g->top - line.top;
        const int rows = std::min(g->rows, image.rows - top);
        for (int y = std::max(0, -top); y < rows; ++y)
            for (int x = 0; x < g->width; ++x)
                image.alpha[static_cast<std::size_t>(top + y) * image.width + left + x] |=
                    g->coverage[static_cast<std::size_t>(y) * g->width + x];
    }
    return image;
}

// The counter shows a new number at every press, and shaping it cost more
// processor time than the rest of the answer to the press together: the
// shaping code and its tables are out of the processor's cache by the time
// a press comes. Digits are tabular in text faces and seldom kerned against
// each other ("11" is, in some), so a number whose digit pairs the face does
// not kern is drawn digit by digit from images rendered once for each
// scale (faces_at): the same picture as the number shaped whole.
// The face's kerning of the pair, rounded to whole pixels.
FT_Pos kerned_pixels(FT_Face face, char first, char second) {
    FT_Vector kerning{0, 0};
    FT_Get_Kerning(face, FT_Get_Char_Index(face, static_cast<FT_ULong>(first)),
                   FT_Get_Char_Index(face, static_cast<FT_ULong>(second)), FT_KERNING_DEFAULT,
                   &kerning);
    return kerning.x >> 6;
}

bool kerned(char first, char second, int scale120) {
    faces_at& at = faces_for(scale120);
    std::uint8_t& known = at.pairs[first - '0'][second - '0'];
    if (known == 0) known = !at.face || kerned_pixels(at.face, first, second) != 0 ? 1 : 2;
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
    text_image& image = faces_for(scale120).digits[digit - '0'];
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
    number.height = text_rows;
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
        std::lock_guard<std::mutex> hold(canvas_lock);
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
        std::lock_guard<std::mutex> hold(canvas_lock);
        if (!font) return;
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
    const int step = text_rows;
    std::size_t start = 0;
    for (int row = 0; start <= text.size(); ++row) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) outtextxy(x, y + row * step, text.substr(start, end - start).c_str());
        if (end == text.size()) break;
        start = end + 1;
    }
}

namespace gfx {

namespace {

// A face other than the game's, for the Wayland window's own title bar:
// the file fontconfig gives for its pattern, looked up once, and the face
// opened at the one size last asked for.
struct other_face {
    std::string pattern;
    std::string file;
    FT_F26Dot6 size = 0;  // its em, in 64ths of a pixel
    std::unique_ptr<faces_at> at;
};
// Never destroyed, as kept_faces.
other_face& other = *new other_face;

}  // namespace

text_image text_in_face(const char* pattern, int em, int scale120, const char* text) {
    std::lock_guard<std::mutex> hold(canvas_lock);
    text_image image;
    image.text = text;
    image.scale120 = scale120;
    if (!library) return image;
    if (other.pattern != pattern) {
        std::string error;
        other.file = find_face(error, pattern);
        other.pattern = pattern;
        other.at.reset();
    }
    if (other.file.empty()) return image;
    const auto size = static_cast<FT_F26Dot6>(std::lround(em * 64.0 * scale120 / scale_unit));
    if (!other.at || other.size != size) {
        other.at.reset();
        auto made = std::make_unique<faces_at>();
        made->scale120 = scale120;
        if (FT_New_Face(library, other.file.c_str(), 0, &made->face) != 0) made->face = nullptr;
        if (!made->face || !FT_IS_SCALABLE(made->face) ||
            FT_Set_Char_Size(made->face, 0, size, 72, 72) != 0 || height_of(made->face) <= 0)
            return image;
        made->ascent = ascent_of(made->face);
        other.at = std::move(made);
        other.size = size;
    }
    faces_at& at = *other.at;
    const line_layout line = laid_out(at, text);
    image.width = std::max(0, line.right - line.left);
    image.rows = height_of(at.face);
    image.alpha.assign(static_cast<std::size_t>(image.width) * image.rows, 0);
    for (const auto& [g, pen] : line.glyphs) {
        const int left = floor_px(pen) + g->left - line.left;
        const int top = at.ascent - g->top;
        for (int y = std::max(0, -top); y < std::min(g->rows, image.rows - top); ++y)
            for (int x = 0; x < g->width; ++x)
                image.alpha[static_cast<std::size_t>(top + y) * image.width + left + x] |=
                    g->coverage[static_cast<std::size_t>(y) * g->width + x];
    }
    return image;
}

}  // namespace gfx
