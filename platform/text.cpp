// Text: finds the serif face through fontconfig, opens it once with
// SDL_ttf at the size that makes it 21 pixels high, and draws strings on
// an opaque black box. Shared by both window backends.
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>
#include <malloc.h>

#include <algorithm>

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
    // The size whose ascent plus descent is text_height. Whole point sizes
    // step by more than a pixel of height, so step the resolution instead:
    // each step of dpi grows the face by text_height / 72 of a pixel.
    int dpi = 72;
    for (int d = 24; d <= 288; ++d) {
        if (TTF_SetFontSizeDPI(opened, text_height, d, d) != 0) break;
        if (TTF_FontHeight(opened) > text_height) break;
        dpi = d;
        if (TTF_FontHeight(opened) == text_height) break;
    }
    TTF_SetFontSizeDPI(opened, text_height, dpi, dpi);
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
