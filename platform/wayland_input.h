// The seats of the layer's own Wayland window (window_wayland.cpp): every
// wl_seat the desktop has, each with its pointer, its touch and its cursor,
// handing the window's left presses to the press slots. Everything here is
// the window thread's alone. Not for the game.
#pragma once

#include <wayland-client.h>

#include <cstdint>

namespace gfx::wayland_window {

// What the seats need of the window.
struct seat_window {
    // Cursors are surfaces of their own, their images in shared memory.
    wl_compositor* compositor = nullptr;
    std::uint32_t compositor_version = 0;
    wl_shm* shm = nullptr;
    // The window's own surface: the frame's, where libdecor draws one, are
    // libdecor's, which follows the seats for them itself.
    wl_surface* surface = nullptr;
    // The drawing area, in logical pixels.
    int width = 0;
    int height = 0;
};

// Before the window's first picture, with its surface made; scale is the
// one it draws at.
void seats_serve(const seat_window& window, int scale);

// A wl_seat global offered (at the start or at any time later), and a
// global gone: false where it was not a seat's.
void seat_added(wl_registry* registry, std::uint32_t name, std::uint32_t version);
bool seat_removed(std::uint32_t name);

// The window draws at scale from now on: the cursor's image follows, also
// where a pointer is on the window now.
void seats_follow_scale(int scale);

// Sets the cursors that enters and scale changes left to set. Reading the
// cursor theme takes a while (libwayland-cursor reads every cursor in it:
// some 20 ms at 24 pixels, 75 at 48, 240 at 96 with Adwaita here), so the
// window thread does it when no press waits for its answer to be shown: a
// press that comes with the pointer's first enter is answered first.
void seats_catch_up();

}  // namespace gfx::wayland_window
