// The move rule and the board's text form.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board.h"

namespace {

using cells = std::set<std::pair<int, int>>;

// Sets the global board that presscell and printboard work on. It outlives each test, so a test
// has to set all 25 cells before relying on any.
void fill(int value) {
    for (auto& row : tab)
        for (int& cell : row) cell = value;
}

// Matches the value exactly and collects a set, so a comparison with the expected cells doesn't
// depend on scan order.
cells holding(int value) {
    cells found;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            if (tab[r][c] == value) found.insert({r, c});
    return found;
}

std::string printed() {
    testing::internal::CaptureStdout();
    printboard();
    return testing::internal::GetCapturedStdout();
}

TEST(MoveRule, FlipsTheCellAndItsNeighboursOnTheBoard) {
    const struct {
        int r, c;
        cells changed;
    } cases[] = {
        {0, 0, {{0, 0}, {0, 1}, {1, 0}}},
        {4, 4, {{4, 4}, {3, 4}, {4, 3}}},
        // The last cell of row 0: nothing wraps round to (1, 0).
        {0, 4, {{0, 3}, {0, 4}, {1, 4}}},
        {2, 0, {{1, 0}, {2, 0}, {3, 0}, {2, 1}}},
        {4, 2, {{4, 1}, {4, 2}, {4, 3}, {3, 2}}},
        {2, 2, {{2, 2}, {1, 2}, {3, 2}, {2, 1}, {2, 3}}},
        {1, 3, {{1, 3}, {0, 3}, {2, 3}, {1, 2}, {1, 4}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "press on (" << k.r << ", " << k.c << ")");
        // From both a dark and a full board, so that a press that only
        // lights or only darkens shows.
        fill(0);
        presscell(k.r, k.c);
        EXPECT_EQ(holding(1), k.changed);
        fill(1);
        presscell(k.r, k.c);
        EXPECT_EQ(holding(0), k.changed);
    }
}

TEST(MoveRule, PressingTwiceRestoresTheBoard) {
    int start[5][5];
    // The parity makes a checkerboard: (0, 0) gives 0, (0, 1) gives 3 % 2 = 1, (1, 1) gives 10 % 2
    // = 0. Lit and dark cells thus both get flipped.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) start[r][c] = (r * 7 + c * 3) % 2;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            // Starting afresh for each cell keeps a failure at one from spoiling the checks of the
            // next.
            std::copy(&start[0][0], &start[0][0] + 25, &tab[0][0]);
            presscell(r, c);
            presscell(r, c);
            EXPECT_TRUE(std::equal(&start[0][0], &start[0][0] + 25, &tab[0][0]))
                << "twice on (" << r << ", " << c << ")";
        }
}

TEST(TextForm, FiveLinesOfDigitsThenAnEmptyLine) {
    fill(0);
    EXPECT_EQ(printed(), "00000\n00000\n00000\n00000\n00000\n\n");
    fill(1);
    EXPECT_EQ(printed(), "11111\n11111\n11111\n11111\n11111\n\n");
    // Rows top first, columns left first.
    fill(0);
    // Lopsided on purpose: with rows and columns swapped, this cell would show as 10000 on the
    // second line.
    tab[0][1] = 1;
    tab[2][0] = tab[2][2] = tab[2][4] = 1;
    tab[4][3] = 1;
    EXPECT_EQ(printed(), "01000\n00000\n10101\n00000\n00010\n\n");
}

// Keeps what was written, and where each flush came.
class recorder : public std::stringbuf {
public:
    std::vector<std::size_t> flushes;

protected:
    // Flushing the stream lands here; the size so far marks the flush's position, and 0 reports
    // success.
    int sync() override {
        flushes.push_back(str().size());
        return 0;
    }
};

TEST(TextForm, FlushedAtEveryLineEnd) {
    fill(0);
    recorder sink;
    std::streambuf* const saved = std::cout.rdbuf(&sink);
    printboard();
    // Restored before the checks, and before sink is destroyed, or std::cout would keep a dangling
    // buffer.
    std::cout.rdbuf(saved);
    EXPECT_EQ(sink.str().size(), 31u);
    // Five digits and a newline make 6 characters a row, 30 for five rows; the empty line is the
    // 31st.
    EXPECT_EQ(sink.flushes, (std::vector<std::size_t>{6, 12, 18, 24, 30, 31}));
}

}  // namespace
