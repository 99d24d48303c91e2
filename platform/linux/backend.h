// The two windows of Linux, for the choice between them (backend.cpp).
// Not for the game.
#pragma once

#include "window.h"

namespace gfx {

namespace x11_window {
extern const window_system window;  // x11/window.cpp
}

namespace wayland_window {
extern const window_system window;  // wayland/window.cpp
}

}  // namespace gfx
