// The solved check: is every cell of the board dark?
#pragma once

// The number of dark cells found by the latest check.
extern int win;

// Counts the dark cells into win; true when all 25 are dark.
bool solved();
