// The game on a screen of 2 to 4 device pixels to the logical one, on the
// memory backend: the board in blocks of its colours at every moment of a
// game, the picture drawn again at another scale in the middle of one (by
// another thread too), and what the canvas keeps for that over a long run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// Where the win message's text lies, in logical pixels: text, unlike bars
// and lines, is not drawn in blocks.
constexpr int win_text_top = 118, win_text_bottom = 139;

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
    static void play(int scale, const std::function<void(moment)>& at) {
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

    static std::vector<frame> frames(int scale) {
        std::vector<frame> taken(moments);
        play(scale, [&](moment m) { taken[m] = grab(); });
        return taken;
    }
};

class BoardAtScale : public ScaledGame, public ::testing::WithParamInterface<int> {};

// Every logical pixel of the board area, cells and grid lines, is a block
// of scale x scale device pixels of the colour it has at scale 1.
TEST_P(BoardAtScale, IsBlocksOfItsColoursAtScaleOne) {
    const int s = GetParam();
    const std::vector<frame> one = frames(1);
    const std::vector<frame> big = frames(s);
    for (int m = start; m < moments; ++m) {
        SCOPED_TRACE(moment_names[m]);
        ASSERT_EQ(big[m].width, 390 * s);
        ASSERT_EQ(big[m].height, 250 * s);
        int wrong = 0;
        for (int y = 0; y < 250 && wrong < 3; ++y) {
            if (m == win_message && y >= win_text_top && y < win_text_bottom) continue;
            for (int x = 0; x < 250 && wrong < 3; ++x)
                for (int d = 0; d < s * s; ++d) {
                    const int dx = s * x + d % s, dy = s * y + d / s;
                    if (big[m].at(dx, dy) == one[m].at(x, y)) continue;
                    ++wrong;
                    ADD_FAILURE() << "device pixel (" << dx << ", " << dy << ") is " << std::hex
                                  << big[m].at(dx, dy) << ", not " << one[m].at(x, y);
                    break;
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ScaledGame, BoardAtScale, ::testing::Values(2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "At" + std::to_string(info.param);
                         });

class RescaledGame : public ScaledGame,
                     public ::testing::WithParamInterface<std::tuple<moment, int>> {};

// The screen's scale changes in the middle of a game: the picture is then
// the one drawn at the new scale from the start, and going back gives the
// picture at scale 1 again, pixel for pixel; the game plays on at the new
// scale as if it had started there.
TEST_P(RescaledGame, IsThePictureDrawnAtTheNewScaleFromTheStart) {
    const moment when = std::get<0>(GetParam());
    const int s = std::get<1>(GetParam());
    const std::vector<frame> direct = frames(s);
    std::vector<frame> seen(moments);
    frame one, back;
    play(1, [&](moment m) {
        if (m == when) {
            one = grab();
            memory::setscale(s);
            const frame up = grab();
            memory::setscale(1);
            back = grab();
            memory::setscale(s);
            seen[m] = up;
        } else if (m > when) {
            seen[m] = grab();
        }
    });
    EXPECT_TRUE(back == one) << "back at scale 1";
    for (int m = when; m < moments; ++m)
        EXPECT_TRUE(seen[m] == direct[m]) << "at " << moment_names[m];
}

INSTANTIATE_TEST_SUITE_P(ScaledGame, RescaledGame,
                         ::testing::Combine(::testing::Values(start, presses, win_message,
                                                              next_game),
                                            ::testing::Values(2, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<moment, int>>& info) {
                             return std::string(moment_names[std::get<0>(info.param)]) + "To" +
                                    std::to_string(std::get<1>(info.param));
                         });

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
            memory::setscale(1 + seen % 4);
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
