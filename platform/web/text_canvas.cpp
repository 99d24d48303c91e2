// Text in a browser, through its canvas's own text (fillText): the face
// "Times New Roman", or where the system lacks it the nearest serif face
// the browser has (never a sans one), its ascent and descent 21 pixels and
// stretched to 12 pixels wide on average, once for scale 1 and once more
// for each scale the canvas draws at; each glyph drawn alone into an
// offscreen canvas, its alpha the coverage, laid out for the layout every
// system shares (text_layout.cpp). The page's side is page.js.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "text.h"

extern "C" {
// page.js. Whether the CSS font family names a face the browser has, told
// by its metrics: text in it measures otherwise than in the generic faces
// it would fall back to (a generic serif face that measures as the sans one
// is a sans one). False where the page has no 2D canvas to measure with.
bool web_text_usable(const char* family);
// From now on text is drawn in family.
void web_text_use(const char* family);
// The font size, in CSS pixels, at which the face's ascent plus descent is
// rows pixels, into metrics[0], and its ascent then into metrics[1].
void web_text_size(int rows, double* metrics);
// The advance of character first at size, in pixels unstretched; of the
// pair first and second, the kerning between them included, where second is
// not 0.
double web_text_width(double size, int first, int second);
// Draws character c at size, stretched across by stretch, with its origin
// on a whole pixel: the box about its ink into box (left of the origin,
// top above the baseline, width, rows), and how many bytes of coverage it
// has, which web_text_coverage copies.
int web_text_glyph(double size, double stretch, int c, int* box);
void web_text_coverage(std::uint8_t* to);
}

namespace gfx {

namespace {

// The face asked for first, then those that share its metrics, then the
// other common serif faces; then the browser's own serif face, where it is
// not its sans one. As CSS font families.
constexpr const char* families[] = {"\"Times New Roman\"",
                                    "\"Liberation Serif\"",
                                    "Tinos",
                                    "\"Nimbus Roman\"",
                                    "Thorndale",
                                    "Georgia",
                                    "Cambria",
                                    "Constantia",
                                    "\"Sitka Text\"",
                                    "\"Book Antiqua\"",
                                    "\"Palatino Linotype\"",
                                    "\"DejaVu Serif\"",
                                    "\"Noto Serif\"",
                                    "FreeSerif",
                                    "serif"};

// The face's height at scale 1.
int text_rows = 0;

// What is kept for text at one scale: the font size, the stretch, the
// ascent and height, the glyphs drawn, and the kerning of the pairs met, in
// 64ths of a pixel.
struct faces_at {
    int scale120 = scale_unit;
    double size = 0;
    double stretch = 1;
    int ascent = 0;
    int rows = 0;
    std::unordered_map<unsigned long, glyph_image> glyphs;
    std::unordered_map<std::uint64_t, long> kerning;
};
// Scale 1 first, then the others most recently used first. Never
// destroyed, as the other systems' faces.
std::vector<std::unique_ptr<faces_at>>& kept_faces = *new std::vector<std::unique_ptr<faces_at>>;
constexpr std::size_t max_kept_faces = 4;
constexpr std::size_t max_kept_glyphs = 256;

// The size, ascent and height for at.scale120, and the stretch that makes
// the face's weighted average width text_average_width times the scale.
void size_face(faces_at& at) {
    at.rows = device_of(text_height, at.scale120);
    double metrics[2] = {0, 0};
    web_text_size(at.rows, metrics);
    at.size = metrics[0];
    at.ascent = static_cast<int>(std::lround(metrics[1]));
    double sum = 0;
    for (const weight& w : average_weights) {
        sum += w.per_thousand * web_text_width(at.size, w.ch, 0);
    }
    const double average = sum / 1000.0;
    at.stretch = average > 0 ? text_average_width * at.scale120 / scale_unit / average : 1;
}

faces_at& faces_for(int scale120) {
    for (std::size_t i = 0; i < kept_faces.size(); ++i) {
        if (kept_faces[i]->scale120 != scale120) continue;
        if (i > 1)
            std::rotate(kept_faces.begin() + 1, kept_faces.begin() + static_cast<std::ptrdiff_t>(i),
                        kept_faces.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return *kept_faces[std::min<std::size_t>(i, 1)];
    }
    auto made = std::make_unique<faces_at>();
    made->scale120 = scale120;
    size_face(*made);
    if (kept_faces.size() > max_kept_faces) kept_faces.pop_back();
    // Scale 1, which lays out every box, stays first.
    const auto place = kept_faces.empty() ? kept_faces.end() : kept_faces.begin() + 1;
    return **kept_faces.insert(place, std::move(made));
}

// The glyph of character c at at's size, drawn the first time it is asked
// for.
const glyph_image* glyph_for(faces_at& at, unsigned long c) {
    const auto kept = at.glyphs.find(c);
    if (kept != at.glyphs.end()) return &kept->second;
    glyph_image g;
    g.advance = std::lround(web_text_width(at.size, static_cast<int>(c), 0) * at.stretch * 64);
    int box[4] = {0, 0, 0, 0};
    const int bytes = web_text_glyph(at.size, at.stretch, static_cast<int>(c), box);
    g.left = box[0];
    g.top = box[1];
    g.width = box[2];
    g.rows = box[3];
    g.coverage.resize(static_cast<std::size_t>(bytes));
    if (bytes > 0) web_text_coverage(g.coverage.data());
    if (g.coverage.size() != static_cast<std::size_t>(g.width) * g.rows) g.width = g.rows = 0;
    return &at.glyphs.emplace(c, std::move(g)).first->second;
}

// The pair's kerning at at's size, in 64ths of a pixel, stretched: what
// the browser sets the two apart by beyond their advances.
long kerning_of(faces_at& at, unsigned long first, unsigned long second) {
    const std::uint64_t pair = static_cast<std::uint64_t>(first) << 32 | second;
    const auto kept = at.kerning.find(pair);
    if (kept != at.kerning.end()) return kept->second;
    const int a = static_cast<int>(first), b = static_cast<int>(second);
    const double apart = web_text_width(at.size, a, b) - web_text_width(at.size, a, 0) -
                         web_text_width(at.size, b, 0);
    const long kern = std::lround(apart * at.stretch * 64);
    at.kerning.emplace(pair, kern);
    return kern;
}

}  // namespace

bool text_open(std::string& error) {
    std::lock_guard<std::mutex> hold(canvas_lock);
    if (text_rows > 0) return true;
    const char* chosen = nullptr;
    for (const char* family : families)
        if (web_text_usable(family)) {
            chosen = family;
            break;
        }
    if (!chosen) {
        error = "no serif font is installed (Times New Roman or another)";
        return false;
    }
    web_text_use(chosen);
    kept_faces.clear();
    text_rows = faces_for(scale_unit).rows;
    return true;
}

int face_rows() { return text_rows; }

bool face_line(const char* text, int scale120, line_layout& line) {
    faces_at& at = faces_for(scale120);
    // The game draws a few dozen glyphs; text of every script the face has
    // would keep thousands.
    if (at.glyphs.size() > max_kept_glyphs) at.glyphs.clear();
    line = line_layout{};
    line.ascent = at.ascent;
    line.rows = at.rows;
    line.bottom = at.rows;
    long pen = 0;
    unsigned long previous = 0;
    while (*text) {
        const unsigned long c = next_character(text);
        if (previous) pen += kerning_of(at, previous, c);
        previous = c;
        const glyph_image* g = glyph_for(at, c);
        line.add(g, pen, at.ascent);
        pen += g->advance;
    }
    line.end_at(pen);
    return true;
}

bool face_kerns(char first, char second, int scale120) {
    faces_at& at = faces_for(scale120);
    const long kern =
        kerning_of(at, static_cast<unsigned char>(first), static_cast<unsigned char>(second));
    // Rounded to whole pixels.
    return (kern + 32) >> 6 != 0;
}

}  // namespace gfx
