// The seats of the layer's own Wayland window (window.cpp): every
// wl_seat the desktop has, each with its pointer, its touch and its cursor,
// handing the window's left presses to the press slots. Everything here is
// the window thread's alone, but for the reading of the cursor theme, on a
// thread of the seats' own. Not for the game.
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
    // The window's own surface, the drawing area's; the title bar's, where
    // there is one, is titlebar.cpp's.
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

// Sets the cursors that enters and scale changes left to set, once the
// arrow at the window's scale has been read from the cursor theme. Reading
// the theme takes a while (libwayland-cursor reads every cursor in it: some
// 20 ms at 24 pixels, 70 at 48, 280 at 96 with Adwaita here), so a
// thread of the seats' own reads it while the window thread goes on with
// presses and pictures; the window thread asks for it when no press waits
// for its answer to be shown.
void seats_catch_up();

// Readable once an arrow has been read (-1 until the seats first need
// one), for the window thread's poll; then seats_arrow_read shows it.
int seats_arrow_fd();
void seats_arrow_read();

}  // namespace gfx::wayland_window
