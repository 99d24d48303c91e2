// A program on the real graphics layer for the KWin tests: once its window
// is open it says whether XDG_ACTIVATION_TOKEN is still in its environment,
// then keeps the window open until it is closed.
#include <cstdio>
#include <cstdlib>

#include "graphics.h"

int main() {
    initwindow(390, 250, "Pexalin environment probe", 0, 0, false, true);
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    if (token)
        std::printf("XDG_ACTIVATION_TOKEN=%s\n", token);
    else
        std::printf("no XDG_ACTIVATION_TOKEN\n");
    std::fflush(stdout);
    for (;;) delay(60000);
}
