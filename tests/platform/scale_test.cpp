// The canvas at a scale of 1.25 to 4 device pixels to the logical one, on
// the memory backend: its size, where logical edges fall among device
// pixels, bars and lines in blocks, text drawn with a larger face where the
// layout at scale 1 puts it, and the picture drawn again at another scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "graphics.h"
#include "internal.h"
#include "memory.h"

namespace {

constexpr std::uint32_t yellow = 0xFFFF00;

struct frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

frame grab() { return frame{memory::width(), memory::height(), memory::pixels()}; }

// Equal frames, or where the first pixel differs.
::testing::AssertionResult same(const frame& a, const frame& b) {
    if (a.width != b.width || a.height != b.height)
        return ::testing::AssertionFailure()
               << a.width << " x " << a.height << " against " << b.width << " x " << b.height;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y))
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << std::hex << a.at(x, y)
                       << " against " << b.at(x, y);
    return ::testing::AssertionSuccess();
}

// Where logical coordinate v lies at scale: v times it, rounded with halves
// up.
int device(int v, double scale) { return static_cast<int>(std::floor(v * scale + 0.5)); }

// Every logical pixel of [x0, x1) x [y0, y1) of the frame at scale 1 is a
// block of its colour in the frame at scale, from the device pixel where
// its edge falls to the one where the next pixel's does.
::testing::AssertionResult blocks_of(const frame& big, double scale, const frame& one, int x0,
                                     int y0, int x1, int y1) {
    if (big.width != device(one.width, scale) || big.height != device(one.height, scale))
        return ::testing::AssertionFailure()
               << big.width << " x " << big.height << " is not " << scale << " times " << one.width
               << " x " << one.height;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int dy = device(y, scale); dy < device(y + 1, scale); ++dy)
                for (int dx = device(x, scale); dx < device(x + 1, scale); ++dx)
                    if (big.at(dx, dy) != one.at(x, y))
                        return ::testing::AssertionFailure()
                               << "device pixel (" << dx << ", " << dy << ") is " << std::hex
                               << big.at(dx, dy) << ", not " << one.at(x, y) << " as logical ("
                               << std::dec << x << ", " << y << ")";
    return ::testing::AssertionSuccess();
}

void open_at(double scale) {
    memory::reset();
    memory::setscale(scale);
    initwindow(390, 250, "test");
}

// 1.5 as "1_5", 2 as "2".
std::string scale_name(double scale) {
    std::string name = std::to_string(scale);
    name.erase(name.find_last_not_of('0') + 1);
    if (name.back() == '.') name.pop_back();
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

class Scale : public ::testing::Test {
protected:
    void TearDown() override { memory::reset(); }
};

TEST_F(Scale, SizesTheCanvasInDevicePixelsOfTheLogicalSize) {
    const struct {
        const char* name;
        std::function<void()> steps;
        double scale;
        int width, height;
    } cases[] = {
        {"set before the window opens", [] { open_at(2); }, 2, 780, 500},
        {"set after it opens",
         [] {
             open_at(1);
             memory::setscale(3);
         },
         3, 1170, 750},
        {"kept by a window opened again",
         [] {
             open_at(2);
             initwindow(390, 250, "test");
         },
         2, 780, 500},
        {"above the largest", [] { open_at(9); }, 4, 1560, 1000},
        {"below the smallest", [] { open_at(0); }, 1, 390, 250},
        {"not a number", [] { open_at(std::nan("")); }, 1, 390, 250},
        {"forgotten by a reset",
         [] {
             open_at(4);
             memory::reset();
             initwindow(390, 250, "test");
         },
         1, 390, 250},
        // Halves go up: 487.5 x 312.5 and 682.5 x 437.5.
        {"at 1.25", [] { open_at(1.25); }, 1.25, 488, 313},
        {"at 1.5", [] { open_at(1.5); }, 1.5, 585, 375},
        {"at 1.75, set after it opens",
         [] {
             open_at(1);
             memory::setscale(1.75);
         },
         1.75, 683, 438},
        {"to the nearest 120th", [] { open_at(1.2541); }, 1.25, 488, 313},
    };
    for (const auto& c : cases) {
        c.steps();
        EXPECT_EQ(memory::scale(), c.scale) << c.name;
        EXPECT_EQ(memory::width(), c.width) << c.name;
        EXPECT_EQ(memory::height(), c.height) << c.name;
        EXPECT_EQ(memory::pixels().size(), static_cast<std::size_t>(c.width) * c.height) << c.name;
    }
}

// Where a logical edge falls among device pixels, and which logical pixel
// a device pixel belongs to: x times the scale rounded with halves up, so
// that every logical pixel is a block of whole device pixels and no two
// overlap.
TEST_F(Scale, PutsLogicalEdgesOnWholeDevicePixels) {
    const struct {
        int scale120, logical, device;
    } edges[] = {
        {120, 0, 0},     {120, 49, 49},   {120, 390, 390},  {240, 49, 98},   {240, 250, 500},
        {180, 1, 2},     {180, 2, 3},     {180, 49, 74},    {180, 50, 75},   {180, 99, 149},
        {180, 390, 585}, {150, 1, 1},     {150, 2, 3},      {150, 49, 61},   {150, 50, 63},
        {150, 390, 488}, {150, 250, 313}, {210, 49, 86},    {210, 390, 683}, {300, 49, 123},
        {180, -1, -1},   {180, -3, -4},   {480, 390, 1560},
    };
    for (const auto& e : edges) {
        SCOPED_TRACE("logical " + std::to_string(e.logical) + " at " + std::to_string(e.scale120));
        EXPECT_EQ(gfx::device_of(e.logical, e.scale120), e.device);
    }
    // Each device pixel of the window lies in exactly the block of the
    // logical pixel logical_of names.
    for (int n : {120, 150, 180, 210, 240, 300, 480})
        for (int d = -5; d < gfx::device_of(390, n); ++d) {
            const int x = gfx::logical_of(d, n);
            ASSERT_LE(gfx::device_of(x, n), d) << d << " at " << n;
            ASSERT_GT(gfx::device_of(x + 1, n), d) << d << " at " << n;
        }
}

// The window copies only the damage: after a rescale that is all of the
// canvas, in device pixels; a rescale to the scale it has changes nothing.
TEST_F(Scale, RescaleMakesTheWholeCanvasDamage) {
    auto damage = [] {
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        const gfx::canvas::rect d = gfx::take_damage().bounds();
        return std::vector<int>{d.x0, d.y0, d.x1, d.y1};
    };
    open_at(1);
    setfillstyle(SOLID_FILL, YELLOW);
    bar(10, 20, 30, 40);
    damage();
    memory::setscale(3);
    EXPECT_EQ(damage(), (std::vector<int>{0, 0, 1170, 750}));
    memory::setscale(3);
    EXPECT_EQ(damage(), (std::vector<int>{0, 0, 0, 0}));
    bar(12, 20, 30, 41);
    EXPECT_EQ(damage(), (std::vector<int>{36, 60, 90, 123}));
}

// Drawings of every kind the layer has, with what hides what: at any scale
// each must be the very picture drawn at that scale from the start, also
// after the canvas dropped what later drawing hid.
struct drawing {
    const char* name;
    bool text;  // has text, which is not drawn in blocks
    std::function<void()> draw;
};

void PrintTo(const drawing& d, std::ostream* os) { *os << d.name; }

const drawing drawings[] = {
    {"BarsOverBars", false,
     [] {
         setfillstyle(SOLID_FILL, YELLOW);
         bar(10, 10, 100, 80);
         setfillstyle(SOLID_FILL, RED);
         bar(50, 40, 150, 120);  // over part of the yellow one
         setfillstyle(SOLID_FILL, WHITE);
         bar(0, 0, 120, 90);  // over all of the yellow one, part of the red
         setfillstyle(SOLID_FILL, COLOR(1, 2, 3));
         bar(-10, 200, 400, 300);  // clipped
         setfillstyle(SOLID_FILL, RED);
         bar(50, 40, 150, 120);  // the red one again, over the white
     }},
    {"LinesEveryWay", false,
     [] {
         setcolor(DARKGRAY);
         for (int x = 49; x <= 249; x += 50) line(x, 0, x, 250);
         for (int y : {99, 49, 149, 199}) line(0, y, 250, y);
         setcolor(WHITE);
         line(300, 10, 380, 70);
         line(380, 200, 260, 100);  // right to left, upwards
         line(-20, 240, 30, 260);   // leaves the canvas
         line(100, 100, 100, 100);  // no pixel at all
         setfillstyle(SOLID_FILL, YELLOW);
         bar(290, 0, 340, 50);  // over part of the first slanting line
         setcolor(LIGHTRED);
         line(300, 10, 380, 70);  // all of it again, in another colour
         setcolor(YELLOW);
         line(249, 240, 49, 240);  // across the grid, right to left
     }},
    {"TextAndBarsOverEachOther", true,
     [] {
         setfillstyle(SOLID_FILL, YELLOW);
         bar(0, 0, 390, 250);
         setcolor(WHITE);
         outtextxy(262, 120, "MOVES:");
         setfillstyle(SOLID_FILL, BLACK);
         bar(250, 140, 370, 160);
         outtextxy(298, 140, "10");
         outtextxy(305, 140, "9");  // over part of "10"
         setcolor(COLOR(255, 0, 0));
         outtextxy(275, 10, "RESET");
         setfillstyle(SOLID_FILL, BLUE);
         bar(280, 15, 300, 25);  // into the middle of RESET
         setcolor(WHITE);
         outtextxy(50, 118, "YOU WIN!");
         outtextxy(370, 240, "YOU WIN!");  // clipped at the edge
         outtextxy(50, 118, "YOU WIN!");   // the same again
         bgiout << "12\n345";
         outstreamxy(20, 20);
     }},
};

class Rescaled : public Scale, public ::testing::WithParamInterface<std::tuple<drawing, double>> {};

TEST_P(Rescaled, IsThePictureDrawnAtThatScaleAndBack) {
    const auto& [d, scale] = GetParam();
    open_at(1);
    d.draw();
    const frame one = grab();
    memory::setscale(scale);
    const frame up = grab();
    memory::setscale(1);
    EXPECT_TRUE(same(grab(), one)) << "back at scale 1";

    open_at(scale);
    d.draw();
    const frame direct = grab();
    EXPECT_TRUE(same(up, direct)) << "rescaled from 1 against drawn at " << scale;
    if (!d.text) {
        EXPECT_TRUE(blocks_of(direct, scale, one, 0, 0, 390, 250));
    }

    // From one larger scale to another, too.
    memory::setscale(scale == 2 ? 1.5 : 2);
    memory::setscale(scale);
    EXPECT_TRUE(same(grab(), direct)) << "by way of another scale";
}

INSTANTIATE_TEST_SUITE_P(Scale, Rescaled,
                         ::testing::Combine(::testing::ValuesIn(drawings),
                                            ::testing::Values(1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0)),
                         [](const ::testing::TestParamInfo<std::tuple<drawing, double>>& info) {
                             return std::string(std::get<0>(info.param).name) + "At" +
                                    scale_name(std::get<1>(info.param));
                         });

// What a text's pixels say of its ink.
struct ink {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
    std::vector<int> columns, rows;                              // with strong ink
    int inked = 0, partial = 0;  // pixels with any ink, with some but not full
};

// The ink of white text in [x0, x1) x [y0, y1): strong where it covers at
// least half a pixel.
ink ink_of(const frame& f, int x0, int y0, int x1, int y1) {
    ink k;
    std::vector<bool> column(f.width), row(f.height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t p = f.at(x, y);
            if (p == yellow) continue;
            const int a = static_cast<int>(p & 0xFF);
            if (a > 0) ++k.inked;
            if (a > 16 && a < 240) ++k.partial;
            if (a < 128) continue;
            k.left = std::min(k.left, x);
            k.right = std::max(k.right, x);
            k.top = std::min(k.top, y);
            k.bottom = std::max(k.bottom, y);
            column[x] = true;
            row[y] = true;
        }
    for (int x = 0; x < f.width; ++x)
        if (column[x]) k.columns.push_back(x);
    for (int y = 0; y < f.height; ++y)
        if (row[y]) k.rows.push_back(y);
    return k;
}

// How far, in device pixels, the furthest of the lines (columns or rows)
// at scale lies from the blocks that the lines at scale 1 become, and the
// other way round.
int furthest(const std::vector<int>& big, const std::vector<int>& one, double scale) {
    auto distance = [scale](int d, int logical) {
        return std::max({0, device(logical, scale) - d, d - (device(logical + 1, scale) - 1)});
    };
    int worst = 0;
    for (int d : big) {
        int nearest = 1 << 30;
        for (int l : one) nearest = std::min(nearest, distance(d, l));
        worst = std::max(worst, nearest);
    }
    for (int l : one) {
        int nearest = 1 << 30;
        for (int d : big) nearest = std::min(nearest, distance(d, l));
        worst = std::max(worst, nearest);
    }
    return worst;
}

class ScaledText : public Scale, public ::testing::WithParamInterface<double> {};

// Text at scale s is drawn with a face s times as large, not enlarged from
// the picture at scale 1: its box is s times the box at scale 1, so that it
// covers what it covers there, and its ink lies within s device pixels (2
// below 2) of s times where the ink lies at scale 1.
TEST_P(ScaledText, IsDrawnLargerWhereItsInkLiesAtScaleOne) {
    const double s = GetParam();
    const int near = std::max(2, static_cast<int>(std::ceil(s)));
    const struct {
        const char* text;
        int x;
    } cases[] = {{"MOVES:", 262}, {"RESET", 275}, {"YOU WIN!", 50},
                 {"0", 305},      {"10", 298},    {"998", 292}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto draw = [&c](double scale) {
            open_at(scale);
            setfillstyle(SOLID_FILL, YELLOW);
            bar(0, 0, 390, 250);
            setcolor(WHITE);
            outtextxy(c.x, 100, c.text);
            return grab();
        };
        const frame one = draw(1);
        const frame big = draw(s);

        // The box: every pixel that is not the yellow background.
        int box[4] = {1 << 30, 1 << 30, -1, -1};
        for (int y = 0; y < big.height; ++y)
            for (int x = 0; x < big.width; ++x)
                if (big.at(x, y) != yellow) {
                    box[0] = std::min(box[0], x);
                    box[1] = std::min(box[1], y);
                    box[2] = std::max(box[2], x + 1);
                    box[3] = std::max(box[3], y + 1);
                }
        int one_right = c.x;
        while (one.at(one_right, 100) != yellow) ++one_right;
        EXPECT_EQ(box[0], device(c.x, s));
        EXPECT_EQ(box[1], device(100, s));
        EXPECT_EQ(box[2], device(one_right, s));
        EXPECT_EQ(box[3], device(121, s));
        EXPECT_TRUE(blocks_of(big, s, one, 0, 0, c.x, 250));
        EXPECT_TRUE(blocks_of(big, s, one, one_right, 0, 390, 250));

        const ink k1 = ink_of(one, c.x, 100, one_right, 121);
        const ink ks =
            ink_of(big, device(c.x, s), device(100, s), device(one_right, s), device(121, s));
        ASSERT_FALSE(k1.columns.empty());
        ASSERT_FALSE(ks.columns.empty());
        const int drift[] = {ks.left - device(k1.left, s), ks.right - (device(k1.right + 1, s) - 1),
                             ks.top - device(k1.top, s),
                             ks.bottom - (device(k1.bottom + 1, s) - 1)};
        for (int d : drift) EXPECT_LE(std::abs(d), near);
        EXPECT_LE(furthest(ks.columns, k1.columns, s), near);
        EXPECT_LE(furthest(ks.rows, k1.rows, s), near);

        // Not the picture at scale 1 enlarged: many of the blocks that the
        // ink's logical pixels cover hold more than one colour.
        int inked_blocks = 0, mixed = 0;
        for (int y = 100; y < 121; ++y)
            for (int x = c.x; x < one_right; ++x) {
                bool any = false, uniform = true;
                for (int dy = device(y, s); dy < device(y + 1, s); ++dy)
                    for (int dx = device(x, s); dx < device(x + 1, s); ++dx) {
                        const std::uint32_t p = big.at(dx, dy);
                        any = any || p != 0;
                        uniform = uniform && p == big.at(device(x, s), device(y, s));
                    }
                inked_blocks += any;
                mixed += !uniform;
            }
        EXPECT_GT(mixed * 4, inked_blocks);
        // Not blurred either: the edges stay a pixel or so wide while the
        // strokes grow s times, so a smaller part of the ink is edge.
        EXPECT_LT(ks.partial * k1.inked, k1.partial * ks.inked);

        std::cout << "scale " << s << ", \"" << c.text << "\": ink drift left " << drift[0]
                  << ", right " << drift[1] << ", top " << drift[2] << ", bottom " << drift[3]
                  << "; columns within " << furthest(ks.columns, k1.columns, s) << ", rows within "
                  << furthest(ks.rows, k1.rows, s) << "; blocks mixed " << mixed << " of "
                  << inked_blocks << "; edge " << 100 * k1.partial / k1.inked << "% at 1, "
                  << 100 * ks.partial / ks.inked << "% at " << s << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Scale, ScaledText, ::testing::Values(1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "At" + scale_name(info.param);
                         });

}  // namespace
