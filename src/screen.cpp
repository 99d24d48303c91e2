// Everything the game draws in its 390 x 250 window: the board on the left,
// the RESET and MOVES: labels and the move counter in the panel on the right.
#include "screen.h"

#include "board.h"
#include "game.h"
#include "graphics.h"

namespace {

void textstyle() { settextstyle(6, 0, 2); }

// The counter's text at x, at the height of the counter box.
void drawcount(int x) {
    bgiout << move;
    outstreamxy(x, 140);
}

}  // namespace

void drawpanel() {
    setcolor(COLOR(255, 0, 0));  // a pure red: the palette's RED is only half as bright
    textstyle();
    outtextxy(275, 10, "RESET");
    setcolor(WHITE);
    textstyle();
    outtextxy(262, 120, "MOVES:");
    // Always 0 here, and the box is already black: the window has just
    // opened, or a reset or a win has just cleared it.
    drawcount(305);
}

void drawgrid() {
    setcolor(DARKGRAY);
    for (int x = 49; x <= 249; x += 50) line(x, 0, x, 250);
    // No line along the bottom row of pixels: the window ends there.
    for (int y : {99, 49, 149, 199}) line(0, y, 250, y);
}

void drawboard() {
    // Each bar stops one pixel short of its right and bottom edges, which
    // keeps the grid lines intact.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            setfillstyle(SOLID_FILL, tab[r][c] == 1 ? YELLOW : BLACK);
            bar(50 * c, 50 * r, 50 * c + 49, 50 * r + 49);
        }
}

void showmoves() {
    textstyle();
    setcolor(WHITE);
    // From 999 on the box keeps the last count drawn, 998.
    if (move > 998) return;
    clearmoves();
    drawcount(move < 10 ? 305 : move < 100 ? 298 : 292);
}

void clearmoves() {
    setfillstyle(SOLID_FILL, BLACK);
    bar(250, 140, 370, 160);
}

void showwin() {
    // The fill left by drawboard is that of the last cell, black on a solved
    // board. The bar reaches two pixels into the panel.
    bar(0, 0, 252, 250);
    setcolor(WHITE);
    textstyle();
    outtextxy(50, 118, "YOU WIN!");
}
