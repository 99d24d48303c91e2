// The board of 5 x 5 cells, the move rule and the board's text form on
// standard output. Knows nothing of pixels or of the window.
#pragma once

// tab[row][column]: 0 dark, 1 lit; row 0 at the top, column 0 at the left.
extern int tab[5][5];

void clearboard();
// Flips the cell at (r, c) and its orthogonal neighbours on the board.
void presscell(int r, int c);
// Five lines of five digits, then an empty line.
void printboard();
