// Text on the memory backend: where it lands, its opaque box, its height,
// its kerning, a character the face lacks, and the text stream.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graphics.h"
#include "internal.h"
#include "memory.h"

namespace {

constexpr std::uint32_t yellow = 0xFFFF00;
constexpr std::uint32_t white = 0xFFFFFF;
constexpr int text_height = 21;

struct box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // right and bottom exclusive
    bool empty() const { return right < 0; }
};

// The bounding box of every pixel that is no longer the yellow background.
box drawn_box() {
    box b;
    for (int y = 0; y < memory::height(); ++y)
        for (int x = 0; x < memory::width(); ++x)
            if (memory::pixel(x, y) != yellow) {
                b.left = std::min(b.left, x);
                b.top = std::min(b.top, y);
                b.right = std::max(b.right, x + 1);
                b.bottom = std::max(b.bottom, y + 1);
            }
    return b;
}

int count(const box& b, std::uint32_t rgb) {
    int n = 0;
    for (int y = b.top; y < b.bottom; ++y)
        for (int x = b.left; x < b.right; ++x) n += memory::pixel(x, y) == rgb;
    return n;
}

// Text drawn on a yellow canvas, so that its black box shows.
class Text : public ::testing::Test {
protected:
    void SetUp() override {
        memory::reset();
        initwindow(390, 250, "test");
        setfillstyle(SOLID_FILL, YELLOW);
        bar(0, 0, 390, 250);
        settextstyle(6, 0, 2);
    }
};

TEST_F(Text, IsAnchoredAtItsTopLeftOnAnOpaqueBoxOfTheTextHeight) {
    setcolor(WHITE);
    outtextxy(262, 120, "MOVES:");
    const box b = drawn_box();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.left, 262);
    EXPECT_EQ(b.top, 120);
    EXPECT_EQ(b.bottom - b.top, text_height);
    // Six capitals and a colon of a face 21 pixels high and 12 wide on average.
    EXPECT_GT(b.right - b.left, 100);
    EXPECT_LT(b.right - b.left, 125);
    // The box is whole: no background shows through between the glyphs.
    EXPECT_EQ(count(b, yellow), 0);
    EXPECT_GT(count(b, white), 20);
    EXPECT_GT(count(b, 0x000000), count(b, white));
}

// The style asks for a face 21 pixels high whose average character width,
// the classic weighted average of the lowercase letters and the space, is
// 12 pixels. Each advance is read off the width of the text's black box.
TEST_F(Text, AveragesTwelvePixelsWideByTheWeightedLowercaseAdvances) {
    const std::pair<char, int> weights[] = {
        {'a', 64}, {'b', 14}, {'c', 27}, {'d', 35}, {'e', 100}, {'f', 20}, {'g', 14},
        {'h', 42}, {'i', 63}, {'j', 3},  {'k', 6},  {'l', 35},  {'m', 20}, {'n', 56},
        {'o', 56}, {'p', 17}, {'q', 4},  {'r', 49}, {'s', 56},  {'t', 71}, {'u', 31},
        {'v', 10}, {'w', 18}, {'x', 3},  {'y', 18}, {'z', 2},   {' ', 166}};
    setcolor(WHITE);
    double sum = 0;
    for (const auto& [ch, weight] : weights) {
        bar(0, 0, 390, 250);
        const char text[] = {ch, '\0'};
        outtextxy(10, 10, text);
        const box b = drawn_box();
        ASSERT_FALSE(b.empty()) << "no box for '" << ch << "'";
        EXPECT_EQ(b.bottom - b.top, text_height) << "'" << ch << "'";
        sum += weight * (b.right - b.left);
    }
    EXPECT_NEAR(sum / 1000, 12.0, 0.5);
}

// Where the ink of each of the game's texts lies, for the layout's positions.
TEST_F(Text, InkSpansWhatTheLayoutIsMadeFor) {
    const struct {
        const char* text;
        int x, ink_left, ink_right;  // ink_right inclusive
    } cases[] = {{"RESET", 275, 275, 366}, {"MOVES:", 262, 262, 373}, {"YOU WIN!", 50, 50, 189},
                 {"0", 305, 306, 319},     {"10", 298, 300, 327},     {"100", 292, 294, 336}};
    setcolor(WHITE);
    for (const auto& c : cases) {
        bar(0, 0, 390, 250);
        outtextxy(c.x, 100, c.text);
        int left = 1 << 30, right = -1;
        for (int y = 100; y < 100 + text_height; ++y)
            for (int x = 0; x < 390; ++x) {
                const std::uint32_t p = memory::pixel(x, y);
                if (p == yellow || p == 0x000000) continue;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        EXPECT_NEAR(left, c.ink_left, 1) << c.text;
        EXPECT_NEAR(right, c.ink_right, 1) << c.text;
    }
}

// The face the game asks fontconfig for, opened on its own with FreeType
// at its design size.
class FaceFile {
public:
    FaceFile() {
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("Times New Roman"));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcChar8* path = nullptr;
        if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
            FT_Init_FreeType(&library_) == 0 &&
            FT_New_Face(library_, reinterpret_cast<const char*>(path), 0, &face_) != 0)
            face_ = nullptr;
        if (match) FcPatternDestroy(match);
        FcPatternDestroy(pattern);
        // As the layer does once it has its face: fontconfig's configuration
        // would otherwise stay until the process ends.
        FcFini();
    }
    ~FaceFile() {
        if (face_) FT_Done_Face(face_);
        if (library_) FT_Done_FreeType(library_);
    }
    FaceFile(const FaceFile&) = delete;
    FaceFile& operator=(const FaceFile&) = delete;
    FT_Face face() const { return face_; }
    // In font units.
    long kerning(char first, char second) const {
        FT_Vector k{0, 0};
        FT_Get_Kerning(face_, FT_Get_Char_Index(face_, static_cast<FT_ULong>(first)),
                       FT_Get_Char_Index(face_, static_cast<FT_ULong>(second)), FT_KERNING_UNSCALED,
                       &k);
        return k.x;
    }
    long advance(char ch) const {
        if (FT_Load_Char(face_, static_cast<FT_ULong>(ch), FT_LOAD_NO_SCALE) != 0) return 0;
        return face_->glyph->advance.x;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

int box_width(const char* text) {
    bar(0, 0, 390, 250);
    outtextxy(10, 10, text);
    const box b = drawn_box();
    return b.empty() ? 0 : b.right - b.left;
}

// A pair the face's kern table kerns is drawn that much narrower than the
// same two letters the other way round, which it kerns otherwise or not at
// all: at scale 1 the box is as wide as the pen's advance, which is the
// same for both but for the kerning, and none of these letters reaches
// past its pen. The pixels per font unit come from the width drawn for a
// run of one letter.
TEST_F(Text, KernsThePairsTheFaceKerns) {
    const FaceFile file;
    ASSERT_NE(file.face(), nullptr);
    setcolor(WHITE);
    const std::string run(20, 'n');
    const double px_per_unit = box_width(run.c_str()) / (20.0 * file.advance('n'));
    for (const char* pair : {"To", "Wa", "LT", "P.", "Yo", "V."}) {
        SCOPED_TRACE(pair);
        const char reversed[] = {pair[1], pair[0], '\0'};
        const long units = file.kerning(pair[0], pair[1]) - file.kerning(pair[1], pair[0]);
        ASSERT_LE(units, -100) << "the face kerns the pair too little to be seen";
        // Each width is rounded down to a whole pixel: within a pixel.
        EXPECT_NEAR(box_width(pair) - box_width(reversed), units * px_per_unit, 1.0);
    }
}

// A character the face lacks is drawn as the face's missing-glyph box:
// some ink, the same for any such character.
TEST_F(Text, DrawsTheMissingGlyphForACharacterTheFaceLacks) {
    const FaceFile file;
    ASSERT_NE(file.face(), nullptr);
    const struct {
        const char* utf8;
        FT_ULong character;
    } lacking[] = {{"\xe4\xb8\x80", 0x4E00}, {"\xe4\xba\x8c", 0x4E8C}};
    setcolor(WHITE);
    std::vector<std::uint32_t> drawn[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(FT_Get_Char_Index(file.face(), lacking[i].character), 0u);
        bar(0, 0, 390, 250);
        outtextxy(10, 10, lacking[i].utf8);
        const box b = drawn_box();
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.bottom - b.top, text_height);
        EXPECT_GT(b.right - b.left, 5);
        EXPECT_GT(count(b, white), 10) << "no ink";
        drawn[i] = memory::pixels();
    }
    EXPECT_TRUE(drawn[0] == drawn[1]);
}

TEST_F(Text, TakesTheCurrentColour) {
    setcolor(COLOR(255, 0, 0));
    outtextxy(275, 10, "RESET");
    const box b = drawn_box();
    EXPECT_GT(count(b, 0xFF0000), 10);
    EXPECT_EQ(count(b, white), 0);
}

TEST_F(Text, IsClippedAtTheCanvasEdge) {
    setcolor(WHITE);
    outtextxy(370, 240, "YOU WIN!");
    const box b = drawn_box();
    EXPECT_EQ(b.left, 370);
    EXPECT_EQ(b.top, 240);
    EXPECT_EQ(b.right, 390);
    EXPECT_EQ(b.bottom, 250);
}

TEST_F(Text, SettingTheStyleAgainChangesNothing) {
    setcolor(WHITE);
    outtextxy(10, 10, "998");
    const box first = drawn_box();
    for (int i = 0; i < 1000; ++i) settextstyle(6, 0, 2);
    bar(0, 0, 390, 250);
    outtextxy(10, 10, "998");
    const box again = drawn_box();
    EXPECT_EQ(again.right, first.right);
    EXPECT_EQ(again.bottom, first.bottom);
}

TEST_F(Text, StreamDrawsEachLineOneTextHeightLowerAndEmpties) {
    setcolor(WHITE);
    bgiout << 12 << '\n' << 345;
    outstreamxy(100, 50);
    EXPECT_EQ(bgiout.str(), "");
    const box b = drawn_box();
    EXPECT_EQ(b.left, 100);
    EXPECT_EQ(b.top, 50);
    EXPECT_EQ(b.bottom, 50 + 2 * text_height);
    // Each line has its own box: the shorter first line leaves background
    // to its right.
    EXPECT_EQ(memory::pixel(b.right - 1, 50 + text_height / 2), yellow);
    EXPECT_NE(memory::pixel(b.right - 1, 50 + text_height + text_height / 2), yellow);

    // Emptied: the next use draws only what was written since.
    bar(0, 0, 390, 250);
    bgiout << 7;
    outstreamxy(100, 50);
    EXPECT_EQ(drawn_box().bottom, 50 + text_height);
}

TEST_F(Text, StreamTextMatchesTheSameTextDrawnDirectly) {
    setcolor(WHITE);
    bgiout << 305;
    outstreamxy(20, 30);
    const box streamed = drawn_box();
    bar(0, 0, 390, 250);
    outtextxy(20, 30, "305");
    const box direct = drawn_box();
    EXPECT_EQ(streamed.right, direct.right);
    EXPECT_EQ(streamed.bottom, direct.bottom);
}

// Numbers are drawn digit by digit from images rendered once, for the
// scale they are drawn at, wherever the face does not kern their digits;
// every number the counter can show must be the very picture of the number
// shaped whole at that scale, also once the digits have been
// drawn at scale 1.
class NumberText : public testing::TestWithParam<int> {};

TEST_P(NumberText, IsThePictureOfTheNumberShapedWhole) {
    memory::reset();
    initwindow(200, 30, "test");
    setcolor(WHITE);
    outtextxy(3, 4, "0123456789");
    memory::setscale(GetParam());
    std::vector<std::string> numbers = {"0000000", "9876543210", "1111", "20111"};
    for (int n = 0; n <= 998; ++n) numbers.push_back(std::to_string(n));
    setfillstyle(SOLID_FILL, YELLOW);
    for (const std::string& number : numbers) {
        bar(0, 0, 200, 30);
        outtextxy(3, 4, number.c_str());
        const std::vector<std::uint32_t> drawn = memory::pixels();
        bar(0, 0, 200, 30);
        gfx::text_paint(3, 4, gfx::text_shaped(number.c_str()));
        ASSERT_TRUE(drawn == memory::pixels()) << number;
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, NumberText, testing::Values(1, 2, 3, 4),
                         [](const testing::TestParamInfo<int>& info) {
                             return "At" + std::to_string(info.param);
                         });

TEST_F(Text, DrawnOverOtherTextShowsOnlyItself) {
    setcolor(WHITE);
    outtextxy(20, 30, "8");
    outtextxy(20, 30, "1");
    const std::string over = memory::png();
    bar(0, 0, 390, 250);
    outtextxy(20, 30, "1");
    EXPECT_TRUE(over == memory::png());
}

}  // namespace
