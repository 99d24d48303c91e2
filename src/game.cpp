// The game's run: starting a game, waiting for a press and handling it,
// the move counter and the win sequence.
#include "game.h"

#include "board.h"
#include "graphics.h"
#include "patterns.h"
#include "screen.h"
#include "solved.h"

int mx, my;
int move;

int zone(int x, int y) {
    if (x > 250 && y <= 29) return resetzone;
    if (x <= 249 && y <= 249) return boardzone;
    return nozone;
}

int hit(int v) {
    for (int i = 0; i < 5; ++i)
        if (50 * i < v && v <= 50 * i + 49) return i;
    return -1;
}

namespace {

// A solved board shows "YOU WIN!" for six seconds and then gives way to a
// new game. Presses made meanwhile collapse into the last one, which the
// new game handles as its first.
void checkwin() {
    if (!solved()) return;
    showwin();
    delay(6000);
    clearmoves();
    move = 0;
    newgame();
}

}  // namespace

void newgame() {
    clearboard();
    drawpanel();
    drawgrid();
    setlevel();
    drawboard();
    printboard();
    checkwin();
    // Returns instead of waiting: a reset or a win calls this from within a
    // press, and waiting here would nest one game inside the other for ever.
}

void waitpress() {
    while (!ismouseclick(WM_LBUTTONDOWN)) {
    }
    getmouseclick(WM_LBUTTONDOWN, mx, my);
}

void handlepress() {
    const int where = zone(mx, my);
    if (where == resetzone) {
        clearmoves();
        move = 0;
        newgame();
        return;
    }
    if (where == boardzone) {
        ++move;
        showmoves();
        const int r = hit(my);
        const int c = hit(mx);
        if (r >= 0 && c >= 0) presscell(r, c);
    }
    drawboard();
    printboard();
    checkwin();
}
