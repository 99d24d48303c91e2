// A first program on the graphics layer: a grid and a label; each left
// press draws a yellow square where it landed and prints its position.
#include <cstdio>

#include "graphics.h"

int main() {
    initwindow(390, 250, "Pexalin Game by Quorvel", 0, 0, false, true);
    setcolor(COLOR(255, 0, 0));
    settextstyle(6, 0, 2);
    outtextxy(275, 10, "RESET");
    setcolor(DARKGRAY);
    for (int x = 49; x < 250; x += 50) line(x, 0, x, 250);
    for (;;) {
        if (!ismouseclick(WM_LBUTTONDOWN)) continue;
        int x, y;
        getmouseclick(WM_LBUTTONDOWN, x, y);
        setfillstyle(SOLID_FILL, YELLOW);
        bar(x - 5, y - 5, x + 5, y + 5);
        std::printf("%d %d\n", x, y);
        std::fflush(stdout);
    }
}
