// The Wayland window's own title bar (titlebar.cpp), where the
// compositor draws no frame: a strip above the drawing area with the
// caption, a minimize and a close button. Everything here is the window
// thread's alone. Not for the game.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <string>

struct xdg_toplevel;
struct wp_viewporter;

namespace gfx::wayland_window {

// The bar's height, in logical pixels: a multiple of 4, so that at every
// scale in quarters its device rows end where the drawing area's begin.
constexpr int titlebar_height = 32;

// What the bar needs of the window.
struct titlebar_window {
    wl_compositor* compositor = nullptr;
    wl_subcompositor* subcompositor = nullptr;
    wl_shm* shm = nullptr;
    // Where the window draws at a fractional scale through a viewport, the
    // bar does too; nullptr where the window sets its buffers' scale.
    wp_viewporter* viewporter = nullptr;
    std::uint32_t compositor_version = 0;
    wl_surface* parent = nullptr;  // the drawing area's surface
    xdg_toplevel* toplevel = nullptr;
    int width = 0;  // the drawing area's, in logical pixels
    std::string caption;
};

// Makes the bar, a subsurface above the drawing area, once the compositor
// has said it draws no frame; it shows from the parent's next commit.
// False where the compositor has no subsurfaces.
bool titlebar_open(const titlebar_window& window);
// The compositor draws the frame after all: the bar goes.
void titlebar_close();
// The bar's surface, or nullptr where there is no bar.
wl_surface* titlebar_surface();

// Draws the bar at the window's scale, dimmed while the window is not the
// active one, where either changed; it shows with the parent's next
// commit. False where there was no memory for its picture.
bool titlebar_draw(int scale120, bool active);

// A seat's pointer and touch on the bar's surface, at surface-local
// logical (x, y); serial is the event's, for the compositor's move and
// menu.
void titlebar_pointer_motion(wl_seat* seat, double x, double y);
void titlebar_pointer_left(wl_seat* seat);
void titlebar_pointer_button(wl_seat* seat, std::uint32_t serial, double x, double y,
                             std::uint32_t button, bool pressed);
void titlebar_touch_down(wl_seat* seat, std::uint32_t serial, std::int32_t id, double x, double y);
void titlebar_touch_motion(wl_seat* seat, std::int32_t id, double x, double y);
void titlebar_touch_up(wl_seat* seat, std::int32_t id);
// The touch point is gone without being lifted over the bar: the
// compositor took it, or the seat lost its touch.
void titlebar_touch_cancel(wl_seat* seat, std::int32_t id);

}  // namespace gfx::wayland_window
