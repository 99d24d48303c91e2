// Text: finds the serif face through fontconfig, opens it once with
// SDL_ttf at the size that makes it 21 pixels high and 12 pixels wide on
// average, and once more for each larger scale the canvas draws at, at that
// many times the size (1.5 times at 1.5), and draws strings on an opaque
// black box laid out as at scale 1. Shared by all three window backends.
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <memory>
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

// The face at scale 1; a larger scale's is opened the first time text is
// drawn at it (faces_at). Every use of SDL_ttf holds canvas_lock, for the
// canvas may be drawn again at another scale by the window's thread.
TTF_Font* font = nullptr;
// What the face at scale 1 was opened from, and its horizontal resolution.
std::string face_file;
int face_hdpi = 0;
// The face's height at scale 1: a text's box and the step between lines.
int text_rows = text_height;

std::string find_face(std::string& error) {
    if (!FcInit()) {
        error = "fontconfig could not be initialised";
        return {};
    }
    std::string file;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(face_name));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* path = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch)
        file = reinterpret_cast<const char*>(path);
    else
        error = "fontconfig found no font for \"Times New Roman\"";
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    // Nothing else is asked of fontconfig: give back its configuration and
    // caches, and return the heap pages they held to the system (some
    // 130 KB here) instead of keeping them for allocations that never come.
    FcFini();
    malloc_trim(0);
    return file;
}

// The face's average character width as a fraction of its em, from its own
// advances: measured at an em of em_px pixels, unhinted, so that each
// advance is exact to a font unit for the usual 1,000- and 2,048-unit ems.
// Zero where the face lacks the letters.
double average_width_per_em(TTF_Font* face) {
    constexpr int em_px = 2048;
    if (TTF_SetFontSizeDPI(face, em_px, 72, 72) != 0) return 0;
    TTF_SetFontHinting(face, TTF_HINTING_NONE);
    long sum = 0;
    for (const weight& w : average_weights) {
        int advance = 0;
        if (TTF_GlyphMetrics32(face, static_cast<Uint32>(w.ch), nullptr, nullptr, nullptr, nullptr,
                               &advance) != 0)
            return 0;
        sum += static_cast<long>(w.per_thousand) * advance;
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
bool size_face(TTF_Font* face, int scale120, int hdpi) {
    const int height = times(text_height, scale120);
    // Whole point sizes step by more than a pixel of height, so step the
    // vertical resolution instead: each step of dpi grows the face by
    // text_height / 72 of a pixel.
    int dpi = times(72, scale120);
    for (int d = times(24, scale120); d <= times(288, scale120); ++d) {
        if (TTF_SetFontSizeDPI(face, text_height, d, d) != 0) break;
        if (TTF_FontHeight(face) > height) break;
        dpi = d;
        if (TTF_FontHeight(face) == height) break;
    }
    const int across = hdpi > 0 ? times(hdpi, scale120) : dpi;
    TTF_SetFontSizeDPI(face, text_height, static_cast<unsigned>(across),
                       static_cast<unsigned>(dpi));
    if (TTF_FontHeight(face) <= 0) return false;
    TTF_SetFontHinting(face, TTF_HINTING_LIGHT);
    return true;
}

// What is kept for text at one scale: the face, and for the counter, each
// digit's image and whether the face kerns each pair of digits (see
// drawn_by_digits).
struct faces_at {
    int scale120 = scale_unit;
    // Where it cannot be had (the same face opened at scale 1, so only for
    // want of memory), nullptr, and text at that scale is drawn as its box
    // alone.
    TTF_Font* face = nullptr;
    text_image digits[10];
    // Per pair of digits: 0 not yet asked, 1 kerned, 2 not kerned.
    std::uint8_t pairs[10][10] = {};
};
// Scale 1 first, then the others most recently used first. A screen's scale
// changes seldom, but a fractional one can take any of 361 values, so only
// a few are kept open.
// Never destroyed: the window's thread may still draw text while the
// program's statics are torn down at its exit.
std::vector<std::unique_ptr<faces_at>>& kept_faces = *new std::vector<std::unique_ptr<faces_at>>;
constexpr std::size_t max_kept_faces = 4;

// The text kept for scale120, opened the first time; caller holds the lock.
// What it returns stays valid until the text of two other scales is asked
// for.
faces_at& faces_for(int scale120) {
    if (kept_faces.empty()) kept_faces.push_back(std::make_unique<faces_at>());
    kept_faces.front()->face = font;
    for (std::size_t i = 0; i < kept_faces.size(); ++i) {
        if (kept_faces[i]->scale120 != scale120) continue;
        if (i > 1)
            std::rotate(kept_faces.begin() + 1, kept_faces.begin() + i, kept_faces.begin() + i + 1);
        return *kept_faces[std::min<std::size_t>(i, 1)];
    }
    auto made = std::make_unique<faces_at>();
    made->scale120 = scale120;
    if (font) {
        made->face = TTF_OpenFont(face_file.c_str(), times(text_height, scale120));
        if (made->face && !size_face(made->face, scale120, face_hdpi)) {
            TTF_CloseFont(made->face);
            made->face = nullptr;
        }
    }
    if (kept_faces.size() > max_kept_faces) {
        if (kept_faces.back()->face) TTF_CloseFont(kept_faces.back()->face);
        kept_faces.pop_back();
    }
    // Scale 1, which lays out every box, stays first.
    return **kept_faces.insert(kept_faces.begin() + 1, std::move(made));
}

TTF_Font* face_for(int scale120) { return faces_for(scale120).face; }

}  // namespace

bool text_open(std::string& error) {
    std::lock_guard<std::mutex> hold(canvas_lock);
    if (font) return true;
    if (!TTF_WasInit() && TTF_Init() != 0) {
        error = std::string("cannot start SDL_ttf: ") + TTF_GetError();
        return false;
    }
    const std::string file = find_face(error);
    if (file.empty()) return false;
    TTF_Font* opened = TTF_OpenFont(file.c_str(), 2 * text_height);
    if (!opened) {
        error = "cannot open font " + file + ": " + TTF_GetError();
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
        TTF_CloseFont(opened);
        return false;
    }
    face_file = file;
    face_hdpi = hdpi;
    text_rows = TTF_FontHeight(opened);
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

// The text rendered whole by SDL_ttf in the face for scale, on the box it
// takes at scale 1; caller holds the lock.
text_image shaped(const char* text, int scale120) {
    text_image image;
    image.text = text;
    image.scale120 = scale120;
    if (!font) return image;
    image.height = text_rows;
    TTF_Font* face = face_for(scale120);
    SDL_Surface* glyphs =
        face ? TTF_RenderUTF8_Blended(face, text, SDL_Color{255, 255, 255, 255}) : nullptr;
    // The box is as wide as the text's advance at scale 1, so that at any
    // scale the text sits where it sits there and covers what it covers
    // there. SDL_ttf makes the rendered surface exactly as wide as
    // TTF_SizeUTF8 measures the text, so at scale 1 the rendering's width
    // is the advance: asking for the size as well would shape the text a
    // second time.
    if (scale120 == scale_unit && glyphs)
        image.advance = glyphs->w;
    else if (TTF_SizeUTF8(font, text, &image.advance, nullptr) != 0 || image.advance < 0)
        image.advance = 0;
    // Nothing to draw, but the box still takes the text's advance.
    if (!glyphs) return image;
    image.width = glyphs->w;
    image.rows = TTF_FontHeight(face);
    image.alpha.assign(static_cast<std::size_t>(image.width) * image.rows, 0);
    const int rows = std::min(glyphs->h, image.rows);
    SDL_LockSurface(glyphs);
    for (int y = 0; y < rows; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(
            static_cast<const std::uint8_t*>(glyphs->pixels) +
            static_cast<std::ptrdiff_t>(y) * glyphs->pitch);
        for (int x = 0; x < image.width; ++x)
            image.alpha[static_cast<std::size_t>(y) * image.width + x] =
                static_cast<std::uint8_t>(row[x] >> 24);  // ARGB8888
    }
    SDL_UnlockSurface(glyphs);
    SDL_FreeSurface(glyphs);
    return image;
}

// The counter shows a new number at every press, and shaping it cost more
// processor time than the rest of the answer to the press together: the
// shaping code and its tables are out of the processor's cache by the time
// a press comes. Digits are tabular in text faces and seldom kerned against
// each other ("11" is, in some), so a number whose digit pairs the face does
// not kern is drawn digit by digit from images rendered once for each
// scale (faces_at): the same picture as the number shaped whole.
bool kerned(char first, char second, int scale120) {
    faces_at& at = faces_for(scale120);
    std::uint8_t& known = at.pairs[first - '0'][second - '0'];
    if (known == 0)
        known = !at.face || TTF_GetFontKerningSizeGlyphs32(at.face, first, second) != 0 ? 1 : 2;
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
