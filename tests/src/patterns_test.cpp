// The four start patterns, the random choice among them, and that each of
// them can be cleared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "board.h"
#include "clearing.h"
#include "patterns.h"

namespace {

std::string rows() {
    std::string text;
    for (int r = 0; r < 5; ++r) {
        if (r > 0) text += '/';
        for (int c = 0; c < 5; ++c) text += tab[r][c] == 1 ? '1' : '0';
    }
    return text;
}

// Each pattern number with the board it makes, met by seeding the generator
// until all four have been chosen.
std::map<int, std::string> chosen() {
    std::map<int, std::string> met;
    for (unsigned seed = 1; seed < 200 && met.size() < 4; ++seed) {
        std::srand(seed);
        const int next = std::rand();
        std::srand(seed);
        clearboard();
        setlevel();
        EXPECT_EQ(set, next % 4 + 1) << "seed " << seed;
        met[set] = rows();
    }
    return met;
}

TEST(Patterns, TheTableChosenByTheNextRandomNumber) {
    const std::map<int, std::string> table = {
        {1, "00000/00000/10101/00000/00000"},
        {2, "00000/00000/01000/01000/01000"},
        {3, "00100/01010/10101/01010/00100"},
        {4, "11110/10001/10001/10001/11110"},
    };
    EXPECT_EQ(chosen(), table);
}

TEST(Patterns, EachCanBeCleared) {
    for (const auto& [number, board] : chosen()) {
        SCOPED_TRACE(testing::Message() << "pattern " << number);
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c) tab[r][c] = board[6 * r + c] == '1';
        const auto presses = clearing(tab);
        ASSERT_TRUE(presses.has_value());
        for (int i : *presses) presscell(i / 5, i % 5);
        EXPECT_EQ(rows(), "00000/00000/00000/00000/00000");
    }
}

}  // namespace
