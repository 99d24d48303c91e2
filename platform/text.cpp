// Text: finds the serif face through fontconfig, opens it once with
// SDL_ttf at the size that makes it 21 pixels high and 12 pixels wide on
// average, and draws strings on an opaque black box. Shared by both window
// backends.
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>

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

TTF_Font* font = nullptr;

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

}  // namespace

bool text_open(std::string& error) {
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
    // The size whose ascent plus descent is text_height. Whole point sizes
    // step by more than a pixel of height, so step the vertical resolution
    // instead: each step of dpi grows the face by text_height / 72 of a pixel.
    int dpi = 72;
    for (int d = 24; d <= 288; ++d) {
        if (TTF_SetFontSizeDPI(opened, text_height, d, d) != 0) break;
        if (TTF_FontHeight(opened) > text_height) break;
        dpi = d;
        if (TTF_FontHeight(opened) == text_height) break;
    }
    // The horizontal resolution that makes the average width text_average_width:
    // at text_height points, the em is text_height * hdpi / 72 pixels wide.
    // One step of it moves the average by about a ninth of a pixel.
    int hdpi = dpi;
    if (average_per_em > 0) {
        const double em_px = text_average_width / average_per_em;
        hdpi = std::clamp(static_cast<int>(std::lround(em_px * 72.0 / text_height)), 24, 1152);
    }
    TTF_SetFontSizeDPI(opened, text_height, static_cast<unsigned>(hdpi),
                       static_cast<unsigned>(dpi));
    if (TTF_FontHeight(opened) <= 0) {
        error = "font " + file + " has no usable glyphs";
        TTF_CloseFont(opened);
        return false;
    }
    TTF_SetFontHinting(opened, TTF_HINTING_LIGHT);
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

// The counter shows a new number at every press, and shaping it cost more
// processor time than the rest of the answer to the press together: the
// shaping code and its tables are out of the processor's cache by the time
// a press comes. Digits are tabular in text faces and seldom kerned against
// each other ("11" is, in some), so a number whose digit pairs the face does
// not kern is drawn digit by digit from images rendered once: the same
// picture as the number shaped whole.
text_image digit_images[10];
// Per pair of digits: 0 not yet asked, 1 kerned, 2 not kerned.
std::uint8_t digit_pairs[10][10];

bool kerned(char first, char second) {
    std::uint8_t& known = digit_pairs[first - '0'][second - '0'];
    if (known == 0) known = TTF_GetFontKerningSizeGlyphs32(font, first, second) != 0 ? 1 : 2;
    return known == 1;
}

// A number of unkerned digits.
bool drawn_by_digits(const char* text) {
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        if (c != text && kerned(c[-1], *c)) return false;
    }
    return true;
}

const text_image& digit_image(char digit) {
    text_image& image = digit_images[digit - '0'];
    if (image.advance == 0) {
        const char text[] = {digit, '\0'};
        image = text_shaped(text);
    }
    return image;
}

text_image number_image(const char* text) {
    text_image number;
    number.height = TTF_FontHeight(font);
    for (const char* c = text; *c; ++c) number.advance += digit_image(*c).advance;
    number.alpha.assign(static_cast<std::size_t>(number.advance) * number.height, 0);
    int left = 0;
    for (const char* c = text; *c; ++c) {
        const text_image& digit = digit_image(*c);
        const int rows = std::min(digit.height, number.height);
        for (int y = 0; y < rows; ++y)
            std::copy_n(&digit.alpha[static_cast<std::size_t>(y) * digit.advance], digit.advance,
                        &number.alpha[static_cast<std::size_t>(y) * number.advance + left]);
        left += digit.advance;
    }
    return number;
}

}  // namespace

text_image text_shaped(const char* text) {
    text_image image;
    if (!font) return image;
    image.height = TTF_FontHeight(font);
    SDL_Surface* glyphs = TTF_RenderUTF8_Blended(font, text, SDL_Color{255, 255, 255, 255});
    if (!glyphs) {
        // Nothing to draw, but the box still takes the text's advance.
        if (TTF_SizeUTF8(font, text, &image.advance, nullptr) != 0 || image.advance < 0)
            image.advance = 0;
        image.alpha.assign(static_cast<std::size_t>(image.advance) * image.height, 0);
        return image;
    }
    // SDL_ttf makes the rendered surface exactly as wide as TTF_SizeUTF8
    // measures the text, so its width is the advance: asking for the size
    // as well would shape the text a second time.
    image.advance = glyphs->w;
    image.alpha.assign(static_cast<std::size_t>(image.advance) * image.height, 0);
    const int rows = std::min(glyphs->h, image.height);
    SDL_LockSurface(glyphs);
    for (int y = 0; y < rows; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(
            static_cast<const std::uint8_t*>(glyphs->pixels) +
            static_cast<std::ptrdiff_t>(y) * glyphs->pitch);
        for (int x = 0; x < image.advance; ++x)
            image.alpha[static_cast<std::size_t>(y) * image.advance + x] =
                static_cast<std::uint8_t>(row[x] >> 24);  // ARGB8888
    }
    SDL_UnlockSurface(glyphs);
    SDL_FreeSurface(glyphs);
    return image;
}

void text_paint(int x, int y, const text_image& image) {
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        canvas_fill(x, y, x + image.advance, y + image.height, 0x000000);
        canvas_drawn(x, y, x + image.advance, y + image.height);
        const std::uint32_t rgb = current_rgb();
        for (int gy = 0; gy < image.height; ++gy) {
            const int py = y + gy;
            if (py < 0 || py >= picture.height) continue;
            for (int gx = 0; gx < image.advance; ++gx) {
                const int px = x + gx;
                if (px < 0 || px >= picture.width) continue;
                const std::uint32_t a =
                    image.alpha[static_cast<std::size_t>(gy) * image.advance + gx];
                if (a == 0) continue;
                auto scale = [a](std::uint32_t c) { return (c * a + 127) / 255; };
                picture.pixels[static_cast<std::size_t>(py) * picture.width + px] =
                    scale(rgb >> 16 & 0xFF) << 16 | scale(rgb >> 8 & 0xFF) << 8 | scale(rgb & 0xFF);
            }
        }
    }
    canvas_changed();
    game_busy();
}

}  // namespace gfx

void outtextxy(int x, int y, const char* text) {
    if (!font || !text || !*text) return;
    text_paint(x, y, drawn_by_digits(text) ? number_image(text) : text_shaped(text));
}

void outstreamxy(int x, int y) {
    const std::string text = bgiout.str();
    bgiout.str("");
    bgiout.clear();
    const int step = font ? TTF_FontHeight(font) : text_height;
    std::size_t start = 0;
    for (int row = 0; start <= text.size(); ++row) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) outtextxy(x, y + row * step, text.substr(start, end - start).c_str());
        if (end == text.size()) break;
        start = end + 1;
    }
}
