// A program on the real graphics layer for the window tests to drive: it
// draws a known picture, says "ready", then reports each left press on
// standard output. Started as "probe sleep", it sleeps in delay instead.
#include <cstdio>
#include <cstring>

#include "graphics.h"

int main(int argc, char** argv) {
    const bool sleep = argc > 1 && std::strcmp(argv[1], "sleep") == 0;

    initwindow(390, 250, "Pexalin probe", 0, 0, false, true);
    // The picture the tests look for: a yellow bar over x 300..359, y 20..39.
    setfillstyle(SOLID_FILL, YELLOW);
    bar(300, 20, 360, 40);
    setcolor(WHITE);
    settextstyle(6, 0, 2);
    outtextxy(20, 200, "probe");
    std::printf("ready\n");
    std::fflush(stdout);

    if (sleep) {
        // Left unflushed on purpose: closing the window must flush it.
        std::printf("sleeping\n");
        delay(60000);
        std::printf("woke\n");
        return 0;
    }
    for (;;) {
        if (!ismouseclick(WM_LBUTTONDOWN)) continue;
        int x, y;
        getmouseclick(WM_LBUTTONDOWN, x, y);
        std::printf("press %d %d\n", x, y);
        std::fflush(stdout);
    }
}
