// Whole games on the memory backend, press by press: where a press lands,
// the counter, the picture of the board, winning and double-clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "clearing.h"
#include "game.h"
#include "graphics.h"
#include "memory.h"
#include "patterns.h"
#include "solved.h"

namespace {

using picture = std::vector<std::uint32_t>;

constexpr std::uint32_t black = 0x000000;
constexpr std::uint32_t grey = 0x808080;
constexpr std::uint32_t yellow = 0xFFFF00;

void openwindow() {
    memory::reset();
    initwindow(390, 250, "Pexalin Game by Quorvel", 0, 0, false, true);
}

// The pixels of x0 to x1 - 1 and y0 to y1 - 1, row by row.
picture grab(int x0, int y0, int x1, int y1) {
    picture p;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) p.push_back(memory::pixel(x, y));
    return p;
}

// The counter box with the row below it, which the counter's text also
// covers.
picture counterbox() { return grab(250, 140, 390, 161); }
// The board area and the two panel columns that the win message blacks out.
picture winarea() { return grab(0, 0, 252, 250); }

// Leftmost column of the counter box holding anything but black, or -1.
int leftedge(const picture& box) {
    int left = -1;
    for (std::size_t i = 0; i < box.size(); ++i) {
        const int x = 250 + static_cast<int>(i % 140);
        if (box[i] != black && (left < 0 || x < left)) left = x;
    }
    return left;
}

std::string boardtext() {
    std::string text;
    for (const auto& row : tab) {
        for (int cell : row) text += cell == 1 ? '1' : '0';
        text += '\n';
    }
    return text + '\n';
}

int lit() {
    int n = 0;
    for (const auto& row : tab)
        for (int cell : row) n += cell == 1;
    return n;
}

// What the board area must show for the board in tab: 49 x 49 cells,
// grey grid columns over the whole height, grey grid rows but for y = 249.
std::uint32_t boardpixel(int x, int y) {
    if (x % 50 < 49 && y % 50 < 49) return tab[y / 50][x % 250 / 50] == 1 ? yellow : black;
    if (x % 50 == 49) return grey;
    return y == 249 ? black : grey;
}

// Reports the first pixel of the board area that differs, not all of them.
testing::AssertionResult boardshown() {
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x)
            if (memory::pixel(x, y) != boardpixel(x, y))
                return testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << std::hex << memory::pixel(x, y)
                       << ", not " << boardpixel(x, y);
    return testing::AssertionSuccess();
}

class Game : public ::testing::Test {
protected:
    // Pictures of text alone on a black window, made before any game runs
    // since each needs a fresh canvas.
    static void SetUpTestSuite() {
        auto counter = [](const std::string& text, int x) {
            openwindow();
            setcolor(WHITE);
            outtextxy(x, 140, text.c_str());
            return counterbox();
        };
        for (int n = 0; n <= 40; ++n) counters[n] = counter(std::to_string(n), n < 10 ? 305 : 298);
        for (int n : {99, 100, 997, 998})
            counters[n] = counter(std::to_string(n), n < 100 ? 298 : 292);
        openwindow();
        setcolor(WHITE);
        outtextxy(50, 118, "YOU WIN!");
        youwin = winarea();
        openwindow();
        setcolor(COLOR(255, 0, 0));
        outtextxy(275, 10, "RESET");
        setcolor(WHITE);
        outtextxy(262, 120, "MOVES:");
        outtextxy(305, 140, "0");
        panel = grab(250, 0, 390, 250);
    }

    void SetUp() override { restart(); }
    void TearDown() override { memory::reset(); }

    // The program's start, with a fixed seed.
    void restart() {
        openwindow();
        move = 0;
        std::srand(1);
        out.clear();
        run([] { newgame(); });
    }

    // Runs part of the game with its standard output added to out.
    template <typename F>
    void run(F part) {
        testing::internal::CaptureStdout();
        part();
        out += testing::internal::GetCapturedStdout();
    }

    // Presses far enough apart in time that none is half of a double-click.
    void queue(int x, int y) { memory::press(x, y, clock += 1000); }

    void press(int x, int y, int times = 1) {
        run([&] {
            for (int i = 0; i < times; ++i) {
                queue(x, y);
                waitpress();
                handlepress();
            }
        });
    }

    // The board as it is, with (r, c) and its neighbours flipped.
    static std::string flipped(int r, int c) {
        int saved[5][5];
        std::copy(&tab[0][0], &tab[0][0] + 25, &saved[0][0]);
        for (int i = 0; i < 25; ++i)
            if (std::abs(i / 5 - r) + std::abs(i % 5 - c) <= 1) tab[i / 5][i % 5] ^= 1;
        std::string text = boardtext();
        std::copy(&saved[0][0], &saved[0][0] + 25, &tab[0][0]);
        return text;
    }

    static inline std::map<int, picture> counters;
    static inline picture youwin;
    static inline picture panel;

    std::string out;
    std::uint32_t clock = 0;
};

TEST(Zones, EveryPixelOfTheWindow) {
    // Columns and rows of cells by their pixel ranges; 0, 50, 100, 150 and
    // 200 belong to none.
    const int ranges[5][2] = {{1, 49}, {51, 99}, {101, 149}, {151, 199}, {201, 249}};
    auto cellof = [&](int v) {
        for (int i = 0; i < 5; ++i)
            if (v >= ranges[i][0] && v <= ranges[i][1]) return i;
        return -1;
    };
    int wrong = 0;
    for (int y = 0; y < 250 && wrong < 5; ++y)
        for (int x = 0; x < 390 && wrong < 5; ++x) {
            const int expected = x >= 251 && y <= 29 ? resetzone : x <= 249 ? boardzone : nozone;
            if (zone(x, y) != expected) {
                ++wrong;
                ADD_FAILURE() << "(" << x << ", " << y << ") in zone " << zone(x, y) << ", not "
                              << expected;
            }
            if (expected == boardzone && (hit(x) != cellof(x) || hit(y) != cellof(y))) {
                ++wrong;
                ADD_FAILURE() << "(" << x << ", " << y << ") hits row " << hit(y) << " column "
                              << hit(x) << ", not " << cellof(y) << ", " << cellof(x);
            }
        }
}

TEST_F(Game, APressByWhereItLands) {
    enum kind { none, reset, counted };
    const struct {
        int x, y;
        kind is;
        int r, c;  // the cell pressed, or -1
    } cases[] = {
        {250, 10, none, -1, -1}, {251, 29, reset, -1, -1},  {389, 0, reset, -1, -1},
        {251, 30, none, -1, -1}, {389, 249, none, -1, -1},  {250, 249, none, -1, -1},
        {49, 25, counted, 0, 0}, {50, 25, counted, -1, -1}, {25, 0, counted, -1, -1},
        {0, 0, counted, -1, -1}, {1, 1, counted, 0, 0},     {249, 249, counted, 4, 4},
        {201, 1, counted, 0, 4}, {125, 199, counted, 3, 2}, {125, 200, counted, -1, -1},
        {99, 51, counted, 1, 1}, {51, 149, counted, 2, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "press at (" << k.x << ", " << k.y << ")");
        restart();
        // A board that is no start pattern, so that a reset must clear it.
        press(125, 125);
        move = 7;
        const std::string before = boardtext();
        const std::string after = k.r < 0 ? before : flipped(k.r, k.c);
        out.clear();
        press(k.x, k.y);
        EXPECT_EQ(move, k.is == reset ? 0 : k.is == counted ? 8 : 7);
        // One printout, of the board as drawn: the new game's after a reset.
        EXPECT_EQ(out, boardtext());
        EXPECT_TRUE(boardshown());
        if (k.is != reset) {
            EXPECT_EQ(boardtext(), after);
        } else {
            // The pattern chosen afresh, by the second number of the seed.
            const std::string now = boardtext();
            std::srand(1);
            std::rand();
            clearboard();
            setlevel();
            EXPECT_EQ(now, boardtext());
        }
    }
}

TEST_F(Game, GameStartShowsThePanelAndTheBoard) {
    EXPECT_EQ(grab(250, 0, 390, 250), panel);
    EXPECT_TRUE(boardshown());
    EXPECT_GE(lit(), 3);
    EXPECT_EQ(out, boardtext());
    EXPECT_TRUE(memory::delays().empty());
}

TEST_F(Game, GridSurvivesBoardDrawings) {
    // Every cell in turn, twice, so that cells go both lit and dark and the
    // board is drawn over many times.
    for (int i = 0; i < 50; ++i) press(25 + 50 * (i % 5), 25 + 50 * (i / 5 % 5));
    ASSERT_TRUE(memory::delays().empty()) << "a press sequence meant not to win won";
    EXPECT_TRUE(boardshown());
    for (int x = 0; x < 250; ++x)
        EXPECT_EQ(memory::pixel(x, 249), x % 50 == 49 ? grey : black) << "x " << x;
}

TEST_F(Game, CounterMovesLeftAsItGrowsAndStopsAt998) {
    const struct {
        int moves;
        int shown;
        int x;
    } cases[] = {{9, 9, 305},     {10, 10, 298},   {99, 99, 298},   {100, 100, 292},
                 {997, 997, 292}, {998, 998, 292}, {999, 998, 292}, {1000, 998, 292}};
    // Presses on a pixel of no cell count without changing the board.
    for (const auto& k : cases) {
        press(0, 0, k.moves - move);
        ASSERT_EQ(move, k.moves);
        const picture box = counterbox();
        EXPECT_EQ(leftedge(box), leftedge(counters[k.shown])) << "at " << k.moves;
        EXPECT_LE(k.x, leftedge(box)) << "at " << k.moves;
        EXPECT_EQ(box, counters[k.shown]) << "at " << k.moves;
    }
    press(300, 10);  // reset
    EXPECT_EQ(move, 0);
    EXPECT_EQ(counterbox(), counters[0]);
    press(0, 0);
    EXPECT_EQ(move, 1);
    EXPECT_EQ(counterbox(), counters[1]);
}

TEST_F(Game, WinShowsTheMessageSixSecondsThenTheLastPressOpensTheNextGame) {
    const auto solution = clearing(tab);
    ASSERT_TRUE(solution.has_value());
    // Two digits on the counter at the win, so that a box not cleared for
    // the new game's 0 shows.
    const int idle = 12;
    const int moves = idle + static_cast<int>(solution->size());
    ASSERT_LE(moves, 40);

    picture during;
    picture counterduring;
    int movesduring = -1;
    memory::ondelay([&](int) {
        during = winarea();
        counterduring = counterbox();
        movesduring = move;
        // Only the last of these may be handled: a reset, then a cell.
        queue(300, 200);
        queue(300, 10);
        queue(75, 175);
    });
    press(0, 0, idle);
    for (int i : *solution) press(25 + 50 * (i % 5), 25 + 50 * (i / 5));

    EXPECT_EQ(memory::delays(), std::vector<int>{6000});
    ASSERT_NE(std::count(youwin.begin(), youwin.end(), 0xFFFFFFu), 0);
    EXPECT_EQ(during, youwin);
    EXPECT_EQ(counterduring, counters[moves]);
    EXPECT_EQ(movesduring, moves);

    // The new game: counter 0 alone, grid and board redrawn, printed after
    // the printout of the solved board.
    EXPECT_EQ(move, 0);
    EXPECT_EQ(counterbox(), counters[0]);
    EXPECT_TRUE(boardshown());
    EXPECT_GE(lit(), 3);
    EXPECT_EQ(win, 25 - lit());
    const std::string dark = "00000\n00000\n00000\n00000\n00000\n\n";
    const std::string tail = dark + boardtext();
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.size(), (moves + 2) * dark.size());

    const std::string after = flipped(3, 1);
    run([] {
        waitpress();
        handlepress();
    });
    EXPECT_EQ(move, 1);
    EXPECT_EQ(boardtext(), after);
    EXPECT_EQ(counterbox(), counters[1]);
    EXPECT_FALSE(ismouseclick(WM_LBUTTONDOWN));
}

TEST_F(Game, DoubleClickOnACellIsOneMove) {
    const std::string after = flipped(2, 2);
    out.clear();
    run([] {
        memory::press(125, 125, 10000);
        memory::press(126, 124, 10300);
        waitpress();
        handlepress();
    });
    EXPECT_FALSE(ismouseclick(WM_LBUTTONDOWN));
    EXPECT_EQ(move, 1);
    EXPECT_EQ(boardtext(), after);
    EXPECT_EQ(out, after);
}

}  // namespace
