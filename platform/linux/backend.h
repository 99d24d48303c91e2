// The two windows of Linux, for the choice between them (backend.cpp).
// Not for the game.
#pragma once

#include "window.h"

namespace gfx {

// The window's thread, once its window is open: the game thread's waits
// for a press sleep on the display server's connection connection_fd too
// (system_sleeps_on_display, internal.h). Where the descriptors for it cannot
// be had, they wait on the press slots alone.
void sleep_on_display(int connection_fd);

namespace x11_window {
extern const window_system window;  // x11/window.cpp
}

namespace wayland_window {
extern const window_system window;  // wayland/window.cpp
}

}  // namespace gfx
