// Text on Windows, through GDI: the face "Times New Roman", or where the
// system lacks it the nearest serif face GDI has (never a sans one), its
// cell 21 pixels high and stretched to 12 pixels wide on average, once for
// scale 1 and once more for each scale the canvas draws at; its glyphs'
// coverage from GetGlyphOutlineW, laid out for the layout every system
// shares (text_layout.cpp).
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "text.h"
#include "utf16.h"

namespace gfx {

namespace {

// The face asked for first.
constexpr const wchar_t* face_name = L"Times New Roman";
// Where it is missing, these serif faces come first, in this order: those
// that share its metrics, then the other common ones; then any other
// outline serif face the system has.
constexpr const wchar_t* near_faces[] = {
    L"Liberation Serif", L"Tinos",      L"Nimbus Roman", L"Thorndale",    L"Georgia",
    L"Cambria",          L"Constantia", L"Sitka Text",   L"Book Antiqua", L"Palatino Linotype",
    L"DejaVu Serif",     L"Noto Serif", L"FreeSerif"};

// GDI's objects serve one thread at a time: every use holds canvas_lock, as
// the text may be drawn again at another scale by the window's thread.
HDC dc = nullptr;
// The face chosen.
std::wstring chosen_face;
// The face's height at scale 1.
int text_rows = 0;

// GDI's advances are whole pixels, each rounded from the face's own: a
// label's width would be off by its number of letters' roundings. The
// advances and the kerning are read from the same face at this many times
// the size, where they are exact to a 64th of a pixel at the real size, as
// the layout takes them.
constexpr int measure_times = 64;

// The face is stretched across by the glyphs' own matrix (GetGlyphOutlineW's
// MAT2), to any fraction, so that its classic average character width (the
// weighted lowercase advances, text.h) is text_average_width at scale 1 and
// that many times the scale at any other, and the advances by the same
// factor. lfWidth would stretch it too, but in whole pixels of average
// width, steps of 6 % at this size: a label at a scale of 2.5 lay 5 pixels
// away from 2.5 times where it lies at scale 1.

// What is kept for text at one scale: the font and the one it is measured
// by, both unstretched, the stretch, its ascent and height, the glyphs drawn
// with it, and its kerning in 64ths of a pixel by pair of characters.
struct faces_at {
    int scale120 = scale_unit;
    // Where it cannot be had, nullptr, and text at that scale is drawn as
    // its box alone.
    HFONT font = nullptr;
    HFONT measure = nullptr;
    double stretch = 1;
    MAT2 matrix{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    int ascent = 0;
    int rows = 0;
    std::unordered_map<wchar_t, glyph_image> glyphs;
    std::unordered_map<std::uint32_t, int> kerning;
    ~faces_at() {
        if (font) DeleteObject(font);
        if (measure) DeleteObject(measure);
    }
};
// Scale 1 first, then the others most recently used first. Never
// destroyed: the window's thread may still draw text while the program's
// statics are torn down at its exit.
std::vector<std::unique_ptr<faces_at>>& kept_faces = *new std::vector<std::unique_ptr<faces_at>>;
constexpr std::size_t max_kept_faces = 4;
constexpr std::size_t max_kept_glyphs = 256;

// n times x, in 120ths, to the nearest whole number.
int times(int x, int scale120) { return device_of(x, scale120); }

LOGFONTW style(const wchar_t* face, int height, int width, BYTE family) {
    LOGFONTW lf{};
    // Positive: the cell's height, ascent plus descent.
    lf.lfHeight = height;
    lf.lfWidth = width;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    // An outline face: it scales, and GetGlyphOutlineW draws it.
    lf.lfOutPrecision = OUT_OUTLINE_PRECIS;
    lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    lf.lfQuality = ANTIALIASED_QUALITY;
    lf.lfPitchAndFamily = static_cast<BYTE>(VARIABLE_PITCH | family);
    if (face) wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
    return lf;
}

// What GDI selected for a font: its face's name, and whether it is an
// outline serif face of variable pitch.
struct selected {
    std::wstring face;
    bool serif = false;
};
selected select_and_read(HFONT font) {
    selected s;
    if (!font || !SelectObject(dc, font)) return s;
    wchar_t name[LF_FACESIZE] = {};
    if (GetTextFaceW(dc, LF_FACESIZE, name) > 0) s.face = name;
    TEXTMETRICW tm{};
    if (GetTextMetricsW(dc, &tm)) {
        // TMPF_FIXED_PITCH set means variable pitch.
        const bool outline = (tm.tmPitchAndFamily & (TMPF_TRUETYPE | TMPF_VECTOR)) != 0;
        const bool variable = (tm.tmPitchAndFamily & TMPF_FIXED_PITCH) != 0;
        s.serif = outline && variable && (tm.tmPitchAndFamily & 0xF0) == FF_ROMAN;
    }
    return s;
}

// The face GDI gives for a request of this name (none: the font mapper's
// choice for a serif face), where it is an outline serif face.
std::wstring serif_face_for(const wchar_t* name) {
    const LOGFONTW lf = style(name, text_height, 0, FF_ROMAN);
    HFONT font = CreateFontIndirectW(&lf);
    const selected s = select_and_read(font);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    if (font) DeleteObject(font);
    if (!s.serif) return {};
    // GDI gives another face for a name it lacks: it must be the one asked
    // for, or, asked for none, any serif one.
    if (name && _wcsicmp(s.face.c_str(), name) != 0) return {};
    return s.face;
}

int CALLBACK note_serif_face(const LOGFONTW* lf, const TEXTMETRICW*, DWORD type, LPARAM found) {
    const bool outline = (type & TRUETYPE_FONTTYPE) != 0;
    // '@' faces are the vertical forms of East Asian faces.
    if (outline && (lf->lfPitchAndFamily & 0xF0) == FF_ROMAN && lf->lfFaceName[0] != L'@')
        // The pointer find_face gave EnumFontFamiliesExW.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        reinterpret_cast<std::vector<std::wstring>*>(found)->emplace_back(lf->lfFaceName);
    return 1;
}

// Times New Roman where the system has it; else the nearest serif face.
std::wstring find_face() {
    std::wstring face = serif_face_for(face_name);
    if (!face.empty()) return face;
    for (const wchar_t* name : near_faces) {
        face = serif_face_for(name);
        if (!face.empty()) return face;
    }
    face = serif_face_for(nullptr);
    if (!face.empty()) return face;
    std::vector<std::wstring> found;
    LOGFONTW all{};
    all.lfCharSet = DEFAULT_CHARSET;
    EnumFontFamiliesExW(dc, &all, note_serif_face, reinterpret_cast<LPARAM>(&found), 0);
    std::sort(found.begin(), found.end());
    for (const std::wstring& name : found) {
        face = serif_face_for(name.c_str());
        if (!face.empty()) return face;
    }
    return {};
}

// How far the face must be stretched across for its weighted average
// width to be text_average_width times the scale; measured on the measure
// font, which is selected, where every advance is exact to a unit or so. 1
// where it lacks the letters.
double stretch_for(int scale120) {
    long sum = 0;
    for (const weight& w : average_weights) {
        INT advance = 0;
        if (!GetCharWidth32W(dc, static_cast<UINT>(w.ch), static_cast<UINT>(w.ch), &advance))
            return 1;
        sum += static_cast<long>(w.per_thousand) * advance;
    }
    const double average = static_cast<double>(sum) / 1000.0 / measure_times;
    if (average <= 0) return 1;
    return text_average_width * scale120 / scale_unit / average;
}

// 16.16 fixed point, as MAT2 takes it.
FIXED fixed_of(double v) {
    const auto n = static_cast<long>(std::lround(v * 65536.0));
    FIXED f{};
    f.value = static_cast<short>(n >> 16);
    f.fract = static_cast<WORD>(n & 0xFFFF);
    return f;
}

// The font for scale120 and the one it is measured by, the stretch, its
// ascent and its height; false where GDI gives none.
bool make_font(faces_at& at) {
    const int height = times(text_height, at.scale120);
    const LOGFONTW lf = style(chosen_face.c_str(), height, 0, FF_ROMAN);
    const LOGFONTW large = style(chosen_face.c_str(), height * measure_times, 0, FF_ROMAN);
    at.font = CreateFontIndirectW(&lf);
    at.measure = CreateFontIndirectW(&large);
    TEXTMETRICW tm{};
    if (!at.font || !at.measure || !SelectObject(dc, at.font) || !GetTextMetricsW(dc, &tm)) {
        if (at.font) DeleteObject(at.font);
        if (at.measure) DeleteObject(at.measure);
        at.font = at.measure = nullptr;
        return false;
    }
    at.ascent = tm.tmAscent;
    at.rows = tm.tmHeight;
    SelectObject(dc, at.measure);
    at.stretch = stretch_for(at.scale120);
    at.matrix.eM11 = fixed_of(at.stretch);
    const DWORD pairs = GetKerningPairsW(dc, 0, nullptr);
    if (pairs > 0 && pairs != GDI_ERROR) {
        std::vector<KERNINGPAIR> kerning(pairs);
        const DWORD got = GetKerningPairsW(dc, pairs, kerning.data());
        for (DWORD i = 0; i < got && i < pairs; ++i)
            if (kerning[i].iKernAmount != 0)
                at.kerning[static_cast<std::uint32_t>(kerning[i].wFirst) << 16 |
                           kerning[i].wSecond] =
                    static_cast<int>(std::lround(kerning[i].iKernAmount * at.stretch));
    }
    SelectObject(dc, at.font);
    return true;
}

// The text kept for scale120, its font selected into the DC; caller holds
// the lock.
faces_at& faces_for(int scale120) {
    faces_at* at = nullptr;
    for (std::size_t i = 0; i < kept_faces.size() && !at; ++i) {
        if (kept_faces[i]->scale120 != scale120) continue;
        if (i > 1)
            std::rotate(kept_faces.begin() + 1, kept_faces.begin() + static_cast<std::ptrdiff_t>(i),
                        kept_faces.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        at = kept_faces[std::min<std::size_t>(i, 1)].get();
    }
    if (!at) {
        auto made = std::make_unique<faces_at>();
        made->scale120 = scale120;
        make_font(*made);
        if (kept_faces.size() > max_kept_faces) kept_faces.pop_back();
        // Scale 1, which lays out every box, stays first.
        const auto place = kept_faces.empty() ? kept_faces.end() : kept_faces.begin() + 1;
        at = kept_faces.insert(place, std::move(made))->get();
    }
    if (at->font) SelectObject(dc, at->font);
    return *at;
}

// The glyph of character c in at's font, which is selected, rendered the
// first time it is asked for; nullptr where GDI cannot render it.
const glyph_image* glyph_for(faces_at& at, wchar_t c) {
    const auto kept = at.glyphs.find(c);
    if (kept != at.glyphs.end()) return &kept->second;
    GLYPHMETRICS gm{};
    const DWORD size = GetGlyphOutlineW(dc, c, GGO_GRAY8_BITMAP, &gm, 0, nullptr, &at.matrix);
    if (size == GDI_ERROR) return nullptr;
    glyph_image g;
    SelectObject(dc, at.measure);
    INT advance = 0;
    const bool measured = GetCharWidth32W(dc, c, c, &advance);
    SelectObject(dc, at.font);
    g.advance =
        measured ? std::lround(advance * at.stretch) : static_cast<long>(gm.gmCellIncX) * 64;
    g.left = gm.gmptGlyphOrigin.x;
    g.top = gm.gmptGlyphOrigin.y;
    // A blank glyph (a space) has no bitmap, though GDI gives it a black
    // box of one pixel.
    if (size > 0) {
        std::vector<BYTE> levels(size);
        if (GetGlyphOutlineW(dc, c, GGO_GRAY8_BITMAP, &gm, size, levels.data(), &at.matrix) ==
            GDI_ERROR)
            return nullptr;
        g.width = static_cast<int>(gm.gmBlackBoxX);
        g.rows = static_cast<int>(gm.gmBlackBoxY);
        // Rows of 65 levels (0 to 64), each padded to 4 bytes.
        const std::size_t pitch = (static_cast<std::size_t>(g.width) + 3) & ~std::size_t{3};
        if (pitch * static_cast<std::size_t>(g.rows) > levels.size()) return nullptr;
        g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
        for (int y = 0; y < g.rows; ++y)
            for (int x = 0; x < g.width; ++x) {
                const unsigned level = std::min<unsigned>(levels[y * pitch + x], 64);
                g.coverage[static_cast<std::size_t>(y) * g.width + x] =
                    static_cast<std::uint8_t>((level * 255 + 32) / 64);
            }
    }
    return &at.glyphs.emplace(c, std::move(g)).first->second;
}

// The character as one UTF-16 unit; beyond the first plane, U+FFFD.
wchar_t unit_of(unsigned long c) { return c > 0xFFFF ? wchar_t{0xFFFD} : static_cast<wchar_t>(c); }

}  // namespace

bool text_open(std::string& error) {
    std::lock_guard<std::mutex> hold(canvas_lock);
    if (text_rows > 0) return true;
    if (!dc) dc = CreateCompatibleDC(nullptr);
    if (!dc) {
        error = "cannot draw text: " + system_error_text(GetLastError());
        return false;
    }
    const std::wstring face = find_face();
    if (face.empty()) {
        error = "no serif font is installed (Times New Roman or another)";
        return false;
    }
    chosen_face = face;
    kept_faces.clear();
    faces_at& one = faces_for(scale_unit);
    if (!one.font) {
        error =
            "cannot open font " + utf8_of(face.c_str()) + ": " + system_error_text(GetLastError());
        kept_faces.clear();
        return false;
    }
    text_rows = one.rows;
    return true;
}

int face_rows() { return text_rows; }

bool face_line(const char* text, int scale120, line_layout& line) {
    faces_at& at = faces_for(scale120);
    if (!at.font) return false;
    // The game draws a few dozen glyphs; text of every script the face has
    // would keep thousands.
    if (at.glyphs.size() > max_kept_glyphs) at.glyphs.clear();
    line = line_layout{};
    line.ascent = at.ascent;
    line.rows = at.rows;
    line.bottom = at.rows;
    long pen = 0;
    wchar_t previous = 0;
    while (*text) {
        const wchar_t c = unit_of(next_character(text));
        if (previous) {
            const auto kern = at.kerning.find(static_cast<std::uint32_t>(previous) << 16 | c);
            if (kern != at.kerning.end()) pen += kern->second;
        }
        previous = c;
        const glyph_image* g = glyph_for(at, c);
        if (!g) continue;
        line.add(g, pen, at.ascent);
        pen += g->advance;
    }
    line.end_at(pen);
    return true;
}

bool face_kerns(char first, char second, int scale120) {
    faces_at& at = faces_for(scale120);
    if (!at.font) return true;
    const auto kern =
        at.kerning.find(static_cast<std::uint32_t>(static_cast<unsigned char>(first)) << 16 |
                        static_cast<unsigned char>(second));
    // Rounded to whole pixels.
    return kern != at.kerning.end() && (kern->second + 32) >> 6 != 0;
}

}  // namespace gfx
