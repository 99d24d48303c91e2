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

void outtextxy(int x, int y, const char* text) {
    if (!font || !text || !*text) return;
    SDL_Surface* glyphs = TTF_RenderUTF8_Blended(font, text, SDL_Color{255, 255, 255, 255});
    // SDL_ttf makes the rendered surface exactly as wide as TTF_SizeUTF8
    // measures the text, so its width is the advance: asking for the size
    // as well would shape the text a second time.
    int advance = 0;
    if (glyphs)
        advance = glyphs->w;
    else if (TTF_SizeUTF8(font, text, &advance, nullptr) != 0)
        return;
    const int height = TTF_FontHeight(font);
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        canvas_fill(x, y, x + advance, y + height, 0x000000);
        if (glyphs) {
            const std::uint32_t rgb = current_rgb();
            const int w = std::min(glyphs->w, advance);
            const int h = std::min(glyphs->h, height);
            canvas_drawn(x, y, x + w, y + h);
            SDL_LockSurface(glyphs);
            for (int gy = 0; gy < h; ++gy) {
                const int py = y + gy;
                if (py < 0 || py >= picture.height) continue;
                const auto* row = reinterpret_cast<const std::uint32_t*>(
                    static_cast<const std::uint8_t*>(glyphs->pixels) +
                    static_cast<std::ptrdiff_t>(gy) * glyphs->pitch);
                for (int gx = 0; gx < w; ++gx) {
                    const int px = x + gx;
                    if (px < 0 || px >= picture.width) continue;
                    const std::uint32_t a = row[gx] >> 24;  // ARGB8888
                    if (a == 0) continue;
                    auto scale = [a](std::uint32_t c) { return (c * a + 127) / 255; };
                    picture.pixels[static_cast<std::size_t>(py) * picture.width + px] =
                        scale(rgb >> 16 & 0xFF) << 16 | scale(rgb >> 8 & 0xFF) << 8 |
                        scale(rgb & 0xFF);
                }
            }
            SDL_UnlockSurface(glyphs);
        }
    }
    if (glyphs) SDL_FreeSurface(glyphs);
    canvas_changed();
    game_busy();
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
