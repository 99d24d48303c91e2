// Text on Linux: finds the serif face through fontconfig, opens it once
// with FreeType at the size that makes it 21 pixels high and 12 pixels wide
// on average, and once more for each larger scale the canvas draws at, at
// that many times the size (1.5 times at 1.5), and lays out and renders its
// glyphs for the layout every system shares (text_layout.cpp). Shared by
// the three Linux window backends.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <malloc.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_BITMAP_H

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "text.h"

namespace gfx {

namespace {

// The face asked of fontconfig; where it is missing, fontconfig gives a
// metric-compatible or at least a serif face.
constexpr const char* face_name = "Times New Roman:style=Regular";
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
    // The game's face and the title bar's are looked up on two threads:
    // one FcInit to FcFini at a time, for FcFini pulls the configuration
    // from under any other.
    static std::mutex fontconfig_lock;
    std::lock_guard<std::mutex> hold(fontconfig_lock);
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

// What is kept for text at one scale: the face, its ascent and the glyphs
// drawn with it.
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

// A text laid out on one line in at's face (line_layout); caller holds
// the lock.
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
        line.add(g, pen, at.ascent);
        pen += g->advance;
    }
    line.end_at(pen);
    return line;
}

// The face's kerning of the pair, rounded to whole pixels.
FT_Pos kerned_pixels(FT_Face face, char first, char second) {
    FT_Vector kerning{0, 0};
    FT_Get_Kerning(face, FT_Get_Char_Index(face, static_cast<FT_ULong>(first)),
                   FT_Get_Char_Index(face, static_cast<FT_ULong>(second)), FT_KERNING_DEFAULT,
                   &kerning);
    return kerning.x >> 6;
}

}  // namespace

bool text_open(std::string& error) {
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        if (font) return true;
    }
    // fontconfig is no part of FreeType: its look-up, the longest part of
    // the start, holds no canvas lock, which the window's thread takes as it
    // opens meanwhile.
    const std::string file = find_face(error);
    if (file.empty()) return false;
    std::lock_guard<std::mutex> hold(canvas_lock);
    if (!library) {
        const FT_Error started = FT_Init_FreeType(&library);
        if (started != 0) {
            library = nullptr;
            error = "cannot start FreeType: " + freetype_says(started);
            return false;
        }
    }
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

int face_rows() { return font ? text_rows : 0; }

bool face_line(const char* text, int scale120, line_layout& line) {
    faces_at& at = faces_for(scale120);
    if (!at.face) return false;
    line = laid_out(at, text);
    line.ascent = at.ascent;
    line.rows = height_of(at.face);
    return true;
}

bool face_kerns(char first, char second, int scale120) {
    faces_at& at = faces_for(scale120);
    return !at.face || kerned_pixels(at.face, first, second) != 0;
}

}  // namespace gfx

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
    cover(line, at.ascent, 0, image);
    return image;
}

}  // namespace gfx
