// The benchmark's yardstick: about the least an SDL2 program can do to show
// a 390 x 250 window and answer each left press with one line of output and
// a change on screen: the 49 x 49 square of the press's 50 px grid cell, in
// yellow and black by turns. On X11 or, where only WAYLAND_DISPLAY is set,
// on Wayland.
#include <SDL.h>

#include <cstdio>
#include <cstring>

int main(int /*argc*/, char** /*argv*/) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "reference: %s\n", SDL_GetError());
        return 1;
    }
    // The same kind of window surface as the game's: plain software pixels
    // on X11; under Wayland, where SDL has none, the texture-backed one.
    // SDL reads the hint when the window first asks for its surface.
    const bool wayland = std::strcmp(SDL_GetCurrentVideoDriver(), "wayland") == 0;
    if (!wayland) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Window* window = SDL_CreateWindow("Pexalin reference", 0, 0, 390, 250,
                                          wayland ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
    if (!window) {
        std::fprintf(stderr, "reference: %s\n", SDL_GetError());
        return 1;
    }
    if (wayland) {
        // Floating at its size, as the game's window does: sway floats a
        // window whose least and greatest sizes are equal when it first
        // shows, and SDL sends them only for a window already shown.
        SDL_ShowWindow(window);
        SDL_SetWindowMinimumSize(window, 390, 250);
        SDL_SetWindowMaximumSize(window, 390, 250);
    }
    if (SDL_Surface* surface = SDL_GetWindowSurface(window)) {
        SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
        SDL_UpdateWindowSurface(window);
    }

    bool lit = false;
    SDL_Event event;
    while (SDL_WaitEvent(&event)) {
        if (event.type == SDL_QUIT) break;
        if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
            std::printf("press %d %d\n", event.button.x, event.button.y);
            std::fflush(stdout);
            if (SDL_Surface* surface = SDL_GetWindowSurface(window)) {
                lit = !lit;
                SDL_Rect cell{event.button.x / 50 * 50, event.button.y / 50 * 50, 49, 49};
                SDL_FillRect(surface, &cell,
                             lit ? SDL_MapRGB(surface->format, 255, 255, 0)
                                 : SDL_MapRGB(surface->format, 0, 0, 0));
                SDL_UpdateWindowSurface(window);
            }
        }
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
