// What each real window backend gives the one place that chooses between
// them (window.cpp). Not for the game.
#pragma once

#include <string>

namespace gfx {

// Each backend opens its window on a thread of its own, shows the canvas in
// it before returning, and runs it from then on. open returns an empty
// string, or the line that says why there is no window. canvas_changed and
// wait_begins are the backend's side of gfx::canvas_changed and
// gfx::wait_begins.
namespace sdl_window {
std::string open(int width, int height, const std::string& title, int left, int top);
void canvas_changed();
void wait_begins();
}  // namespace sdl_window

namespace wayland_window {
std::string open(int width, int height, const std::string& title);
void canvas_changed();
void wait_begins();
}  // namespace wayland_window

}  // namespace gfx
