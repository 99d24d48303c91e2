// Pexalin: a puzzle of lit and dark cells on a 5 x 5 board. Opens the window
// and plays games one after another until the window is closed.
#include <cstdlib>
#include <ctime>

#include "game.h"
#include "graphics.h"

int main() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    initwindow(390, 250, "Pexalin Game by Quorvel", 0, 0, false, true);
    newgame();
    // The one loop of the program; closing the window ends the process.
    for (;;) {
        waitpress();
        handlepress();
    }
}
