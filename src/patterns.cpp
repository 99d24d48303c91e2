// The four start patterns and the random choice of one for each game.
#include "patterns.h"

#include <cstdlib>

#include "board.h"

int set;

namespace {

// Lit cells of each pattern by cell index, 5 x row + column; -1 ends a list.
// Every one of them can be cleared under the move rule.
constexpr int lit[4][15] = {
    {10, 12, 14, -1},
    {11, 16, 21, -1},
    {2, 6, 8, 10, 12, 14, 16, 18, 22, -1},
    {0, 1, 2, 3, 5, 9, 10, 14, 15, 19, 20, 21, 22, 23, -1},
};

}  // namespace

void setlevel() {
    set = std::rand() % 4 + 1;
    // Only lights cells: the pattern comes out exact because the board was
    // cleared just before.
    for (const int* i = lit[set - 1]; *i >= 0; ++i) tab[*i / 5][*i % 5] = 1;
}
