// The solved check: is every cell of the board dark?
#include "solved.h"

#include "board.h"

int win;

bool solved() {
    win = 0;
    for (const auto& row : tab)
        for (int cell : row)
            if (cell == 0) ++win;
    return win == 25;
}
