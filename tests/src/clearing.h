// Finds presses that make a board dark, by elimination over GF(2), so that
// tests can win a game without a solution written into them.
#pragma once

#include <array>
#include <bitset>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

// The cell indexes (5 x row + column) to press once each, or nothing where
// no sequence of presses clears the board.
inline std::optional<std::vector<int>> clearing(const int board[5][5]) {
    // Row i: the presses that change cell i, and in bit 25 whether it is lit.
    std::array<std::bitset<26>, 25> rows;
    for (int i = 0; i < 25; ++i) {
        for (int j = 0; j < 25; ++j)
            rows[i][j] = std::abs(i / 5 - j / 5) + std::abs(i % 5 - j % 5) <= 1;
        rows[i][25] = board[i / 5][i % 5] == 1;
    }
    std::array<int, 25> pivot;
    pivot.fill(-1);
    int rank = 0;
    for (int col = 0; col < 25; ++col) {
        int found = -1;
        for (int r = rank; r < 25 && found < 0; ++r)
            if (rows[r][col]) found = r;
        if (found < 0) continue;
        std::swap(rows[rank], rows[found]);
        for (int r = 0; r < 25; ++r)
            if (r != rank && rows[r][col]) rows[r] ^= rows[rank];
        pivot[col] = rank++;
    }
    for (int r = rank; r < 25; ++r)
        if (rows[r][25]) return std::nullopt;
    // Presses left free are not made.
    std::vector<int> presses;
    for (int col = 0; col < 25; ++col)
        if (pivot[col] >= 0 && rows[pivot[col]][25]) presses.push_back(col);
    return presses;
}
