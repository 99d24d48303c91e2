// Everything the game draws in its 390 x 250 window: the board on the left,
// the RESET and MOVES: labels and the move counter in the panel on the right.
#pragma once

// The RESET and MOVES: labels and the counter, at a game start.
void drawpanel();
// The nine grid lines between the cells.
void drawgrid();
// Every cell in yellow or black, row by row; the grid lines are left alone.
void drawboard();
// The counter after a counted press.
void showmoves();
// Blacks out the counter box.
void clearmoves();
// "YOU WIN!" over a blacked-out board.
void showwin();
