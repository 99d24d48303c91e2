// The four start patterns and the random choice of one for each game.
#pragma once

// The number, 1 to 4, of the pattern the current game started from.
extern int set;

// Lights the cells of a randomly chosen pattern; the board must be dark.
void setlevel();
