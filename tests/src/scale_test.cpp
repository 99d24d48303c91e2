// The game on a screen of 1.25 to 4 device pixels to the logical one, on
// the memory backend: the picture in blocks of its colours at every moment
// of a game, the picture drawn again at another scale in the middle of one
// (by another thread too), and what the canvas keeps for that over a long
// run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "board.h"
#include "clearing.h"
#include "game.h"
#include "graphics.h"
#include "memory.h"

namespace {

struct frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool operator==(const frame& o) const {
        return width == o.width && height == o.height && pixels == o.pixels;
    }
};

frame grab() { return frame{memory::width(), memory::height(), memory::pixels()}; }

// The moments of one game at which its picture is looked at.
enum moment { start, presses, win_message, next_game, moments };
const char* const moment_names[] = {"Start", "Presses", "WinMessage", "NextGame"};

// Where text lies, in logical pixels: text, unlike bars and lines, is not
// drawn in blocks. The panel's three lines, and the win message on the
// board.
struct box {
    int x0, y0, x1, y1;
    bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
constexpr box panel_text[] = {{250, 10, 390, 31}, {250, 120, 390, 161}};
constexpr box win_text{0, 118, 250, 139};

// Where logical coordinate v lies at scale: v times it, rounded with halves
// up, as a player's screen would put it.
int device(int v, double scale) { return static_cast<int>(std::floor(v * scale + 0.5)); }

class ScaledGame : public ::testing::Test {
protected:
    void SetUp() override { std::cout.setstate(std::ios::badbit); }
    void TearDown() override {
        std::cout.clear();
        memory::reset();
    }

    // The same game every time, at scale from its start: eleven presses, the
    // presses that clear the board, the win message, and two presses of the
    // next game. Calls at with each moment as it comes.
    static void play(double scale, const std::function<void(moment)>& at) {
        memory::reset();
        memory::setscale(scale);
        initwindow(390, 250, "test");
        std::srand(1);
        move = 0;
        std::uint32_t clock = 0;
        auto press = [&clock](int cell) {
            memory::press(50 * (cell % 5) + 25, 50 * (cell / 5) + 25, clock += 1000);
            waitpress();
            handlepress();
        };
        newgame();
        at(start);
        for (int cell : {0, 6, 12, 18, 24, 3, 9, 21, 1, 5, 13}) press(cell);
        at(presses);
        const auto solution = clearing(tab);
        ASSERT_TRUE(solution.has_value());
        memory::ondelay([&](int) { at(win_message); });
        for (int cell : *solution) press(cell);
        memory::ondelay(nullptr);
        for (int cell : {7, 17}) press(cell);
        at(next_game);
    }

    static std::vector<frame> frames(double scale) {
        std::vector<frame> taken(moments);
        play(scale, [&](moment m) { taken[m] = grab(); });
        return taken;
    }
};

std::string scale_name(double scale) {
    std::string name = std::to_string(static_cast<int>(std::lround(scale * 100)));
    return name.size() > 2 && name.compare(name.size() - 2, 2, "00") == 0
               ? name.substr(0, name.size() - 2)
               : name.insert(name.size() - 2, "_")
                     .substr(0, name.back() == '0' ? name.size() - 1 : name.size());
}

class PictureAtScale : public ScaledGame, public ::testing::WithParamInterface<double> {};

// Every logical pixel but the text's, cells, grid lines and the panel
// around its labels, is one block of whole device pixels of the colour it
// has at scale 1, where the scale times its edges rounded puts it: no
// pixel blended, none of a neighbour's colour, at any moment of a game.
TEST_P(PictureAtScale, IsBlocksOfItsColoursAtScaleOne) {
    const double s = GetParam();
    const std::vector<frame> one = frames(1);
    const std::vector<frame> big = frames(s);
    for (int m = start; m < moments; ++m) {
        SCOPED_TRACE(moment_names[m]);
        ASSERT_EQ(big[m].width, device(390, s));
        ASSERT_EQ(big[m].height, device(250, s));
        int wrong = 0;
        for (int y = 0; y < 250 && wrong < 3; ++y)
            for (int x = 0; x < 390 && wrong < 3; ++x) {
                if (std::any_of(std::begin(panel_text), std::end(panel_text),
                                [&](const box& b) { return b.holds(x, y); }) ||
                    (m == win_message && win_text.holds(x, y)))
                    continue;
                for (int dy = device(y, s); dy < device(y + 1, s); ++dy)
                    for (int dx = device(x, s); dx < device(x + 1, s); ++dx) {
                        if (big[m].at(dx, dy) == one[m].at(x, y) || wrong >= 3) continue;
                        ++wrong;
                        ADD_FAILURE() << "device pixel (" << dx << ", " << dy << ") of (" << x
                                      << ", " << y << ") is " << std::hex << big[m].at(dx, dy)
                                      << ", not " << one[m].at(x, y);
                    }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(ScaledGame, PictureAtScale,
                         ::testing::Values(1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "At" + scale_name(info.param);
                         });

class RescaledGame
    : public ScaledGame,
      public ::testing::WithParamInterface<std::tuple<moment, std::pair<double, double>>> {};

// The screen's scale changes in the middle of a game: the picture is then
// the one drawn at the new scale from the start, and going back gives the
// picture at the first scale again, pixel for pixel; the game plays on at
// the new scale as if it had started there.
TEST_P(RescaledGame, IsThePictureDrawnAtTheNewScaleFromTheStart) {
    const moment when = std::get<0>(GetParam());
    // Plain copies, for the lambda below takes them.
    const double from = std::get<1>(GetParam()).first;
    const double to = std::get<1>(GetParam()).second;
    const std::vector<frame> direct = frames(to);
    std::vector<frame> seen(moments);
    frame first, back;
    play(from, [&](moment m) {
        if (m == when) {
            first = grab();
            memory::setscale(to);
            const frame up = grab();
            memory::setscale(from);
            back = grab();
            memory::setscale(to);
            seen[m] = up;
        } else if (m > when) {
            seen[m] = grab();
        }
    });
    EXPECT_TRUE(back == first) << "back at " << from;
    for (int m = when; m < moments; ++m)
        EXPECT_TRUE(seen[m] == direct[m]) << "at " << moment_names[m];
}

// Between any two of the usual desktop scales, and up to the largest.
std::vector<std::pair<double, double>> scale_changes() {
    std::vector<std::pair<double, double>> changes;
    for (double from : {1.0, 1.25, 1.5, 2.0})
        for (double to : {1.0, 1.25, 1.5, 2.0})
            if (from < to) changes.emplace_back(from, to);
    changes.emplace_back(1.0, 4.0);
    changes.emplace_back(2.0, 1.75);
    return changes;
}

std::string rescale_name(
    const ::testing::TestParamInfo<std::tuple<moment, std::pair<double, double>>>& info) {
    const std::pair<double, double> change = std::get<1>(info.param);
    return std::string(moment_names[std::get<0>(info.param)]) + "From" + scale_name(change.first) +
           "To" + scale_name(change.second);
}

INSTANTIATE_TEST_SUITE_P(ScaledGame, RescaledGame,
                         ::testing::Combine(::testing::Values(start, presses, win_message,
                                                              next_game),
                                            ::testing::ValuesIn(scale_changes())),
                         rescale_name);

// The window's thread rescales whenever the screen says so, while the game
// draws: the canvas and the text face must be the one thread's at a time,
// nothing may be torn or lost, and where it ends the picture is the one
// drawn at that scale from the start.
TEST_F(ScaledGame, RescaledByAnotherThreadWhileItPlays) {
    // Presses on the board and on RESET by turns, so that the game draws
    // cells, the counter and, at each new game, its labels.
    constexpr int rounds = 24;
    auto game = [](const std::function<void()>& pressed) {
        std::uint32_t clock = 0;
        newgame();
        for (int i = 0; i < rounds; ++i)
            for (const auto& [x, y] : {std::pair{25 + 50 * (i % 5), 125}, {300, 10}}) {
                memory::press(x, y, clock += 1000);
                waitpress();
                handlepress();
                pressed();
            }
    };
    auto start = [](int scale) {
        memory::reset();
        memory::setscale(scale);
        initwindow(390, 250, "test");
        std::srand(1);
        move = 0;
    };
    start(2);
    game([] {});
    const frame direct = grab();

    start(1);
    // One rescale after each press, on the other thread, as the game goes
    // on to the next: a thread rescaling as fast as it can would take the
    // lock again and again ahead of the game.
    std::atomic<int> presses{0};
    std::thread window([&presses] {
        for (int seen = 0; seen < 2 * rounds;) {
            const int now = presses;
            if (now == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = now;
            constexpr double scales[] = {1, 1.25, 1.5, 2, 1.75, 3};
            memory::setscale(scales[seen % 6]);
        }
    });
    game([&presses] { ++presses; });
    window.join();
    memory::setscale(2);
    EXPECT_TRUE(grab() == direct);
}

// The canvas keeps what it needs to draw itself again, and drops what later
// drawing hid: over thousands of presses, games won and games reset, it
// holds no more than the one picture is made of (25 cells, 9 grid lines,
// the labels, the counter, the win message's bar and text, and a few that
// lie partly hidden), and what it holds still draws that very picture.
TEST_F(ScaledGame, KeepsNoMoreThanAPictureHoldsOverALongRun) {
    memory::reset();
    initwindow(390, 250, "test");
    std::srand(7);
    move = 0;
    std::uint32_t clock = 0;
    std::size_t most = 0;
    long games = 0;
    auto press = [&](int x, int y) {
        memory::press(x, y, clock += 1000);
        waitpress();
        handlepress();
        most = std::max(most, memory::operations());
    };
    auto pressat = [&](int cell) { press(50 * (cell % 5) + 25, 50 * (cell / 5) + 25); };
    newgame();
    for (int presses = 0; presses < 5000; ++games) {
        // Past 99 on the counter now and then: all three of its widths.
        const int wandering = games % 50 == 0 ? 120 : 1 + std::rand() % 12;
        for (int i = 0; i < wandering; ++i, ++presses) pressat(std::rand() % 25);
        if (games % 3 == 0) {
            // Now and then a player who only ever starts again.
            const int resets = games % 60 == 0 ? 100 : 1;
            for (int i = 0; i < resets; ++i, ++presses) press(300, 10);
            continue;
        }
        const auto solution = clearing(tab);
        ASSERT_TRUE(solution.has_value());
        for (int cell : *solution) pressat(cell);
        presses += static_cast<int>(solution->size());
    }
    std::cout.clear();
    std::cout << "kept at most " << most << " operations over " << games << " games\n";
    EXPECT_LE(most, 48u);
    const frame one = grab();
    memory::setscale(2);
    memory::setscale(1);
    EXPECT_TRUE(grab() == one);
}

}  // namespace
