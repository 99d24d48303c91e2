// The game's run: starting a game, waiting for a press and handling it,
// and the move counter. main loops over waitpress and handlepress.
#pragma once

// The drawing-area pixel of the press being handled.
extern int mx, my;
// Presses counted in the current game.
extern int move;

// Where a press at (x, y) lands.
constexpr int nozone = 0;
constexpr int resetzone = 1;
constexpr int boardzone = 2;
int zone(int x, int y);
// The row or column, 0 to 4, that a press at pixel v of the board hits in
// that direction, or -1 where it falls between cells.
int hit(int v);

// Clears the board, draws the panel and the grid, lights a start pattern,
// shows and prints the board and checks it. Returns without waiting.
void newgame();
// Waits for a left-button press and takes it into mx and my.
void waitpress();
// Handles the press at (mx, my): a reset, a move or neither. Returns once
// the board is shown again, after a win once the new game has started.
void handlepress();
