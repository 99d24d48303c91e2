// The solved check: only a wholly dark board is solved.
#include <gtest/gtest.h>

#include "board.h"
#include "solved.h"

namespace {

TEST(Solved, OnlyWhenEveryCellIsDark) {
    clearboard();
    EXPECT_TRUE(solved());
    EXPECT_EQ(win, 25);
    // Each check counts afresh, so a second one finds the same.
    EXPECT_TRUE(solved());
    EXPECT_EQ(win, 25);
    for (int i = 0; i < 25; ++i) {
        clearboard();
        tab[i / 5][i % 5] = 1;
        EXPECT_FALSE(solved()) << "cell " << i << " lit";
        EXPECT_EQ(win, 24);
    }
}

}  // namespace
