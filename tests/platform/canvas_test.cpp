// Bars, lines and colours on the memory backend's canvas.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graphics.h"
#include "internal.h"
#include "memory.h"

namespace {

// Draws bars, lines and text through the graphics.h calls and reads the pixels back from the
// memory backend, whose state is shared by all the tests. The Canvas fixture therefore resets it
// and opens a 390 x 250 window before each test, and only_rect compares the whole canvas, so that
// stray pixels fail a test as well as absent ones. BarRepeated runs one sequence for each way of
// drawing over a bar. The region tests feed rectangles to gfx::canvas::region directly, with no
// window; the last test takes the damage that the drawing calls themselves gathered.
constexpr std::uint32_t black = 0x000000;
constexpr std::uint32_t yellow = 0xFFFF00;
constexpr std::uint32_t white = 0xFFFFFF;

class Canvas : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset must precede the window: a scale left by an earlier test would otherwise still
        // size the canvas.
        memory::reset();
        initwindow(390, 250, "test");
    }

    // Every pixel of the canvas equal to inside within the rectangle
    // [x0, x1) x [y0, y1) and to outside elsewhere.
    static ::testing::AssertionResult only_rect(int x0, int y0, int x1, int y1,
                                                std::uint32_t inside, std::uint32_t outside) {
        for (int y = 0; y < memory::height(); ++y)
            for (int x = 0; x < memory::width(); ++x) {
                // Half-open on both axes, so a rectangle with x0 == x1 holds no pixel and the
                // whole canvas is then compared with outside.
                const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
                const std::uint32_t want = in ? inside : outside;
                if (memory::pixel(x, y) != want)
                    return ::testing::AssertionFailure()
                           << "pixel (" << x << ", " << y << ") is " << std::hex
                           << memory::pixel(x, y) << ", not " << want;
            }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(Canvas, StartsBlackAtTheAskedSize) {
    EXPECT_EQ(memory::width(), 390);
    EXPECT_EQ(memory::height(), 250);
    // With an empty rectangle, all 390 * 250 = 97,500 pixels have to be black.
    EXPECT_TRUE(only_rect(0, 0, 0, 0, black, black));
}

TEST_F(Canvas, BarStopsShortOfItsRightAndBottomEdges) {
    setfillstyle(SOLID_FILL, YELLOW);
    // Fills columns 50 to 98 and rows 100 to 148, a square of 49 x 49 pixels.
    bar(50, 100, 99, 149);
    EXPECT_TRUE(only_rect(50, 100, 99, 149, yellow, black));
}

TEST_F(Canvas, BarIsClippedToTheCanvas) {
    setfillstyle(SOLID_FILL, YELLOW);
    // Only columns 0 to 9 and rows 0 to 4 of this bar lie on the canvas, hence the checks at (9,
    // 4) and (10, 4).
    bar(-20, -20, 10, 5);
    bar(380, 240, 1000, 1000);
    EXPECT_EQ(memory::pixel(0, 0), yellow);
    EXPECT_EQ(memory::pixel(9, 4), yellow);
    EXPECT_EQ(memory::pixel(10, 4), black);
    EXPECT_EQ(memory::pixel(389, 249), yellow);
    EXPECT_EQ(memory::pixel(379, 249), black);
}

TEST_F(Canvas, BarWithNoAreaDrawsNothing) {
    setfillstyle(SOLID_FILL, YELLOW);
    bar(10, 10, 10, 20);
    bar(10, 10, 20, 10);
    // Corners given in reverse are not swapped into a 10 x 10 bar; they count as no area.
    bar(20, 20, 10, 10);
    EXPECT_TRUE(only_rect(0, 0, 0, 0, black, black));
}

// A bar repeated exactly over one still in its colour is skipped; whatever
// drew over the first bar meanwhile must make the second one fill again.
struct overdrawing {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    std::string name;
    std::function<void()> draw;
};

// Without this, googletest would print the parameter as raw bytes in its messages.
void PrintTo(const overdrawing& o, std::ostream* os) { *os << o.name; }

class BarRepeated : public Canvas, public ::testing::WithParamInterface<overdrawing> {};

TEST_P(BarRepeated, AfterDrawingOverItFillsAgain) {
    setfillstyle(SOLID_FILL, YELLOW);
    bar(50, 100, 99, 149);
    GetParam().draw();
    // Set again because some of the drawings leave black as the fill colour.
    setfillstyle(SOLID_FILL, YELLOW);
    bar(50, 100, 99, 149);
    EXPECT_TRUE(only_rect(50, 100, 99, 149, yellow, black));
}

INSTANTIATE_TEST_SUITE_P(
    Canvas, BarRepeated,
    ::testing::Values(overdrawing{"Line",
                                  [] {
                                      setcolor(WHITE);
                                      line(60, 120, 90, 120);
                                  }},
                      overdrawing{"Text",
                                  [] {
                                      setcolor(WHITE);
                                      // The text has to fit inside the bar, since the closing
                                      // check wants black everywhere outside it.
                                      outtextxy(60, 110, "7");
                                  }},
                      overdrawing{"BarOfAnotherColourOverPart",
                                  [] {
                                      setfillstyle(SOLID_FILL, BLACK);
                                      // Covers only the bar's lower right corner, columns 90 to 98
                                      // and rows 140 to 148. The rest falls on black background,
                                      // so the closing check still holds.
                                      bar(90, 140, 120, 160);
                                  }},
                      overdrawing{"BarOfAnotherColourOverAll",
                                  [] {
                                      setfillstyle(SOLID_FILL, BLACK);
                                      bar(0, 0, 390, 250);
                                  }},
                      overdrawing{"NewWindow", [] { initwindow(390, 250, "test"); }}),
    [](const ::testing::TestParamInfo<overdrawing>& info) { return info.param.name; });

TEST_F(Canvas, LineCoversItsPixelsButNotItsEndPoint) {
    setcolor(WHITE);
    line(49, 0, 49, 250);  // runs off the bottom edge
    EXPECT_TRUE(only_rect(49, 0, 50, 250, white, black));

    // A fresh canvas, or only_rect would find the vertical line outside the rectangle of the
    // horizontal one.
    memory::reset();
    initwindow(390, 250, "test");
    setcolor(WHITE);
    line(0, 99, 250, 99);
    EXPECT_TRUE(only_rect(0, 99, 250, 100, white, black));
}

TEST_F(Canvas, DiagonalLineIsOnePixelWide) {
    setcolor(WHITE);
    line(10, 20, 14, 24);
    // Four steps from (10, 20) reach (13, 23); the end point (14, 24) stays black, and so do the
    // pixels beside the diagonal.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(memory::pixel(10 + i, 20 + i), white) << i;
    EXPECT_EQ(memory::pixel(14, 24), black);
    EXPECT_EQ(memory::pixel(11, 20), black);
    EXPECT_EQ(memory::pixel(10, 21), black);
}

TEST_F(Canvas, LineIsClippedToTheCanvas) {
    setcolor(WHITE);
    line(-5, 10, 5, 10);
    line(385, 249, 400, 249);
    EXPECT_EQ(memory::pixel(0, 10), white);
    EXPECT_EQ(memory::pixel(4, 10), white);
    EXPECT_EQ(memory::pixel(5, 10), black);
    EXPECT_EQ(memory::pixel(389, 249), white);
}

TEST_F(Canvas, PaletteIndexesGiveTheirColours) {
    const struct {
        int index;
        std::uint32_t rgb;
    } cases[] = {
        {BLACK, 0x000000},  {RED, 0x800000},   {DARKGRAY, 0x808080},
        {YELLOW, 0xFFFF00}, {WHITE, 0xFFFFFF},
    };
    // On a white ground the BLACK case shows; on a new, black canvas it would pass with nothing
    // drawn.
    setfillstyle(SOLID_FILL, WHITE);
    bar(0, 0, 390, 250);
    for (const auto& c : cases) {
        setcolor(c.index);
        // The index is also the row, so each colour gets a row of its own: the line in columns 0
        // to 9, the bar in 20 to 29.
        line(0, c.index, 10, c.index);
        EXPECT_EQ(memory::pixel(0, c.index), c.rgb) << "index " << c.index;
        setfillstyle(SOLID_FILL, c.index);
        bar(20, c.index, 30, c.index + 1);
        EXPECT_EQ(memory::pixel(20, c.index), c.rgb) << "fill index " << c.index;
    }
}

TEST_F(Canvas, ColorGivesTheExactRgbAndNoPaletteIndex) {
    const int red = COLOR(255, 0, 0);
    // setcolor takes palette indexes and COLOR values through the same int, so a COLOR value
    // within 0 to 15 would be ambiguous.
    EXPECT_TRUE(red < 0 || red > 15) << red;
    setcolor(red);
    line(0, 0, 5, 0);
    EXPECT_EQ(memory::pixel(0, 0), 0xFF0000u);
    // Three different channels, so that a swapped order shows: 1, 2, 3 must read back as 0x010203.
    setcolor(COLOR(1, 2, 3));
    line(0, 1, 5, 1);
    EXPECT_EQ(memory::pixel(0, 1), 0x010203u);
}

}  // namespace

// What changed is kept as a few parts, so that the window copies the
// counter and the flipped cells, not the box around them: parts that
// overlap or touch are one, and past the most it keeps, every rectangle
// added is still inside some part.
struct region_case {
    const char* name;
    std::vector<gfx::canvas::rect> added;
    int parts;  // how many parts it keeps
};
void PrintTo(const region_case& c, std::ostream* out) { *out << c.name; }

class DamageRegion : public testing::TestWithParam<region_case> {};

TEST_P(DamageRegion, KeepsApartWhatIsApartAndCoversWhatWasAdded) {
    gfx::canvas::region region;
    for (const gfx::canvas::rect& r : GetParam().added) region.add(r);
    EXPECT_EQ(region.count, GetParam().parts);
    for (const gfx::canvas::rect& r : GetParam().added) {
        // An empty rectangle adds no part, so there is nothing that has to contain it.
        if (r.empty()) continue;
        bool inside = false;
        for (int i = 0; i < region.count; ++i) {
            const gfx::canvas::rect& p = region.parts[i];
            // One part must hold the whole rectangle; being covered by two parts together is not
            // enough.
            inside = inside || (p.x0 <= r.x0 && p.y0 <= r.y0 && r.x1 <= p.x1 && r.y1 <= p.y1);
        }
        EXPECT_TRUE(inside) << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
    }
    for (int i = 0; i < region.count; ++i)
        for (int j = i + 1; j < region.count; ++j) {
            const gfx::canvas::rect &a = region.parts[i], &b = region.parts[j];
            // Strict comparisons: parts that merely share an edge, such as x1 = 10 and x0 = 10, do
            // not count as overlapping here. The expected counts check that touching ones were
            // joined.
            EXPECT_FALSE(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
                << "parts " << i << " and " << j << " overlap";
        }
}

// Rectangles that neither overlap nor touch: each starts 20 columns and 3 rows after the last and
// is 10 x 2, so i = 1 gives {20, 3, 30, 5}. n must not be negative, as the cast would make it a
// huge size.
std::vector<gfx::canvas::rect> apart(int n) {
    std::vector<gfx::canvas::rect> rects;
    rects.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) rects.push_back({20 * i, 3 * i, 20 * i + 10, 3 * i + 2});
    return rects;
}

// Cells in the first case are 49 pixels wide and 50 apart, so a single row or column separates
// neighbours; joining across that gap would give fewer than six parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamageRegion,
    testing::Values(
        // The counter and the five cells of a press in the middle of the board.
        region_case{"APressesAnswer",
                    {{250, 140, 370, 160},
                     {100, 50, 149, 99},
                     {50, 100, 99, 149},
                     {100, 100, 149, 149},
                     {150, 100, 199, 149},
                     {100, 150, 149, 199}},
                    6},
        region_case{"TouchingAreOne", {{0, 0, 10, 10}, {10, 0, 20, 10}, {0, 10, 20, 20}}, 1},
        // The third joins the first two, which did not meet each other.
        region_case{"ABridgeJoinsBoth", {{0, 0, 10, 10}, {20, 0, 30, 10}, {5, 5, 25, 8}}, 1},
        region_case{"EmptyIsNothing", {{5, 5, 5, 10}, {8, 3, 2, 9}}, 0},
        region_case{"AsManyAsItKeeps", apart(8), 8}, region_case{"MoreThanItKeeps", apart(20), 8}),
    [](const auto& info) { return std::string(info.param.name); });

// The window shows only what was drawn since it last looked: the bounds of
// every changed pixel, clipped, and nothing for a fill that changes none.
TEST_F(Canvas, DamageBoundsWhatWasDrawnSinceItWasLastTaken) {
    auto damage = [] {
        // The lock is held while the damage is taken. Taking it also empties it, so each call
        // reports only what changed since the call before.
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        const gfx::canvas::rect d = gfx::take_damage().bounds();
        return std::vector<int>{d.x0, d.y0, d.x1, d.y1};
    };
    // This call also clears the new window's damage, which would otherwise swallow the smaller
    // boxes expected below.
    EXPECT_EQ(damage(), (std::vector<int>{0, 0, 390, 250}));  // a new window
    EXPECT_EQ(damage(), (std::vector<int>{0, 0, 0, 0}));

    setfillstyle(SOLID_FILL, YELLOW);
    bar(10, 20, 30, 40);
    setcolor(WHITE);
    line(100, 5, 100, 15);
    // One box around both drawings: left 10 and bottom 40 come from the bar, top 5 and right 101
    // from the line, which fills column 100 alone.
    EXPECT_EQ(damage(), (std::vector<int>{10, 5, 101, 40}));

    bar(10, 20, 30, 40);  // the same fill again changes nothing
    EXPECT_EQ(damage(), (std::vector<int>{0, 0, 0, 0}));

    bar(380, 240, 500, 400);
    EXPECT_EQ(damage(), (std::vector<int>{380, 240, 390, 250}));

    outtextxy(200, 100, "7");
    const std::vector<int> text = damage();
    EXPECT_EQ(text[0], 200);
    EXPECT_EQ(text[1], 100);
    // The width is left open, needing only to be more than nothing, while the height is fixed at
    // 21 rows, from 100 up to 121.
    EXPECT_GT(text[2], 200);
    EXPECT_EQ(text[3], 121);
}

// A window whose picture is shared memory lends it to the canvas: the
// picture moves there whole, the game draws there, and it comes back whole
// when the window takes its memory away; a new size is the canvas's own
// memory again.
TEST_F(Canvas, LentMemoryTakesThePictureAndGivesItBack) {
    setfillstyle(SOLID_FILL, YELLOW);
    bar(10, 20, 30, 40);
    std::vector<std::uint32_t> lent(static_cast<std::size_t>(390) * 250, white);
    {
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        gfx::canvas_use_pixels(lent.data());
    }
    EXPECT_EQ(lent[static_cast<std::size_t>(20) * 390 + 10], yellow);
    EXPECT_EQ(lent[0], black);
    setfillstyle(SOLID_FILL, WHITE);
    bar(50, 60, 70, 80);
    EXPECT_EQ(lent[static_cast<std::size_t>(60) * 390 + 50], white);
    {
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        gfx::canvas_use_pixels(nullptr);
    }
    std::fill(lent.begin(), lent.end(), black);
    EXPECT_TRUE(memory::pixel(10, 20) == yellow && memory::pixel(50, 60) == white &&
                memory::pixel(0, 0) == black);

    {
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        gfx::canvas_use_pixels(lent.data());
    }
    memory::setscale(2);
    EXPECT_NE(memory::width(), 390);
    EXPECT_EQ(memory::pixel(20, 40), yellow);  // drawn again, in memory of its own
    EXPECT_EQ(lent[static_cast<std::size_t>(20) * 390 + 10], yellow);
}

// While the display server reads the canvas's pixels the game's drawing
// waits, and draws once the read has ended.
TEST_F(Canvas, DrawingWaitsWhileTheServerReads) {
    {
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        gfx::canvas_read_begins();
    }
    std::atomic<bool> drawn{false};
    std::thread game([&drawn] {
        setfillstyle(SOLID_FILL, YELLOW);
        bar(10, 20, 30, 40);
        drawn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(drawn);
    EXPECT_EQ(memory::pixel(10, 20), black);
    {
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        gfx::canvas_read_ends();
    }
    game.join();
    EXPECT_EQ(memory::pixel(10, 20), yellow);
}
