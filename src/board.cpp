// The board of 5 x 5 cells, the move rule and the board's text form on
// standard output.
#include "board.h"

#include <iostream>

int tab[5][5];

void clearboard() {
    for (auto& row : tab)
        for (int& cell : row) cell = 0;
}

namespace {

void flip(int r, int c) {
    if (r < 0 || r > 4 || c < 0 || c > 4) return;  // no wrap-around at the edges
    tab[r][c] = tab[r][c] == 0 ? 1 : 0;
}

}  // namespace

void presscell(int r, int c) {
    flip(r, c);
    flip(r - 1, c);
    flip(r + 1, c);
    flip(r, c - 1);
    flip(r, c + 1);
}

void printboard() {
    // Flushed at every line end, so a reader of the pipe sees each line as it
    // is written.
    for (const auto& row : tab) {
        for (int cell : row) std::cout << (cell == 1 ? '1' : '0');
        std::cout << std::endl;
    }
    std::cout << std::endl;
}
