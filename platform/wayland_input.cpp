// The Wayland window's seats: a left button or a first touch on the
// window's own surface is a press; the pointer over it shows the desktop's
// arrow, from its cursor theme, at the scale the window draws at. Each seat
// is its own struct, handed to its listeners as their data.
#include "wayland_input.h"

#include <linux/input-event-codes.h>
#include <wayland-cursor.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "endings.h"
#include "internal.h"
#include "window.h"

namespace gfx::wayland_window {

namespace {

struct seat {
    std::uint32_t name = 0;  // the global's
    std::uint32_t version = 0;
    wl_seat* wl = nullptr;

    wl_pointer* pointer = nullptr;
    bool pointer_here = false;  // on the window's own surface
    std::uint32_t enter_serial = 0;
    double pointer_x = 0;
    double pointer_y = 0;
    wl_surface* cursor = nullptr;  // made at the pointer's first enter

    wl_touch* touch = nullptr;
    // The touch points down now, anywhere: only one that comes down alone
    // presses.
    std::vector<std::int32_t> touching;
};

struct input_state {
    seat_window window;
    int scale = 1;  // the window's
    std::vector<std::unique_ptr<seat>> seats;

    // The desktop's cursor theme at the size for the cursor's scale, and
    // its arrow.
    std::string theme_name;
    int theme_size = 24;
    wl_cursor_theme* theme = nullptr;
    const wl_cursor_image* arrow = nullptr;
} in;

// The scale of the cursor's images: the window's. Were the window to draw
// at a fractional scale, this would be that scale rounded up, the buffer's
// scale to match.
int cursor_scale() { return in.scale; }

// The theme's arrow at the cursor's scale, loaded at the first need after
// the scale changed. Where the theme is missing, libwayland-cursor gives
// its built-in cursors.
const wl_cursor_image* arrow_image() {
    if (in.theme) return in.arrow;
    in.theme = wl_cursor_theme_load(in.theme_name.empty() ? nullptr : in.theme_name.c_str(),
                                    in.theme_size * cursor_scale(), in.window.shm);
    in.arrow = nullptr;
    if (!in.theme) return nullptr;
    const wl_cursor* found = wl_cursor_theme_get_cursor(in.theme, "left_ptr");
    if (!found) found = wl_cursor_theme_get_cursor(in.theme, "default");
    if (found && found->image_count > 0) in.arrow = found->images[0];
    return in.arrow;
}

// The arrow on the seat's cursor surface, as the pointer's image from the
// last enter on. The compositor shows what it likes until a client sets
// its own: sway kept whatever it showed before, a resize arrow where the
// pointer came across the window's border.
void show_arrow(seat& s) {
    const wl_cursor_image* image = arrow_image();
    wl_buffer* buffer =
        image ? wl_cursor_image_get_buffer(const_cast<wl_cursor_image*>(image)) : nullptr;
    if (!buffer) return;
    // A buffer's size is a whole number of logical pixels at its scale:
    // where the theme has no image at the size asked for, the nearest may
    // not divide by the scale.
    int scale = in.window.compositor_version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION
                    ? cursor_scale()
                    : 1;
    while (scale > 1 && (image->width % scale != 0 || image->height % scale != 0)) --scale;
    if (!s.cursor) s.cursor = wl_compositor_create_surface(in.window.compositor);
    wl_pointer_set_cursor(s.pointer, s.enter_serial, s.cursor,
                          static_cast<std::int32_t>(image->hotspot_x) / scale,
                          static_cast<std::int32_t>(image->hotspot_y) / scale);
    if (in.window.compositor_version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
        wl_surface_set_buffer_scale(s.cursor, scale);
    wl_surface_attach(s.cursor, buffer, 0, 0);
    wl_surface_damage(s.cursor, 0, 0, static_cast<std::int32_t>(image->width) / scale,
                      static_cast<std::int32_t>(image->height) / scale);
    wl_surface_commit(s.cursor);
}

// A left press at the surface's (x, y), time_ms on the compositor's clock,
// from any seat: the same press slots and double-click rule for all.
void press_at(double surface_x, double surface_y, std::uint32_t time_ms) {
    const int x = static_cast<int>(std::floor(surface_x));
    const int y = static_cast<int>(std::floor(surface_y));
    // A compositor may give the window more room than the drawing area: a
    // press there is none of the game's.
    if (x < 0 || y < 0 || x >= in.window.width || y >= in.window.height) return;
    shown.press_handed();
    press_arrived(x, y, time_ms);
}

seat& of(void* data) { return *static_cast<seat*>(data); }

// The pointer: presses at its last position on the window's own surface.
void pointer_enter(void* data, wl_pointer*, std::uint32_t serial, wl_surface* surface, wl_fixed_t x,
                   wl_fixed_t y) {
    seat& s = of(data);
    s.pointer_here = surface && surface == in.window.surface;
    s.enter_serial = serial;
    s.pointer_x = wl_fixed_to_double(x);
    s.pointer_y = wl_fixed_to_double(y);
    if (s.pointer_here) show_arrow(s);
}
void pointer_leave(void* data, wl_pointer*, std::uint32_t, wl_surface*) {
    of(data).pointer_here = false;
}
void pointer_motion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    seat& s = of(data);
    s.pointer_x = wl_fixed_to_double(x);
    s.pointer_y = wl_fixed_to_double(y);
}
void pointer_button(void* data, wl_pointer*, std::uint32_t, std::uint32_t time,
                    std::uint32_t button, std::uint32_t state) {
    const seat& s = of(data);
    if (!s.pointer_here || button != BTN_LEFT || state != WL_POINTER_BUTTON_STATE_PRESSED) return;
    press_at(s.pointer_x, s.pointer_y, time);
}
void pointer_axis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void pointer_frame(void*, wl_pointer*) {}
void pointer_axis_source(void*, wl_pointer*, std::uint32_t) {}
void pointer_axis_stop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void pointer_axis_discrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
// Filled in by name: newer headers give the listener more members, for
// events of versions the layer does not bind.
const wl_pointer_listener pointer_listener = [] {
    wl_pointer_listener l{};
    l.enter = pointer_enter;
    l.leave = pointer_leave;
    l.motion = pointer_motion;
    l.button = pointer_button;
    l.axis = pointer_axis;
    l.frame = pointer_frame;
    l.axis_source = pointer_axis_source;
    l.axis_stop = pointer_axis_stop;
    l.axis_discrete = pointer_axis_discrete;
    return l;
}();

// Touch: the first finger down on the window's own surface presses there,
// as the left button does; while one is down, others, its moves and its
// lifting change nothing.
void touch_down(void* data, wl_touch*, std::uint32_t, std::uint32_t time, wl_surface* surface,
                std::int32_t id, wl_fixed_t x, wl_fixed_t y) {
    seat& s = of(data);
    const bool alone = s.touching.empty();
    s.touching.push_back(id);
    if (alone && surface && surface == in.window.surface)
        press_at(wl_fixed_to_double(x), wl_fixed_to_double(y), time);
}
void touch_up(void* data, wl_touch*, std::uint32_t, std::uint32_t, std::int32_t id) {
    seat& s = of(data);
    s.touching.erase(std::remove(s.touching.begin(), s.touching.end(), id), s.touching.end());
}
void touch_motion(void*, wl_touch*, std::uint32_t, std::int32_t, wl_fixed_t, wl_fixed_t) {}
void touch_frame(void*, wl_touch*) {}
// The compositor took the touch points for itself (a gesture of its own).
void touch_cancel(void* data, wl_touch*) { of(data).touching.clear(); }
const wl_touch_listener touch_listener = [] {
    wl_touch_listener l{};
    l.down = touch_down;
    l.up = touch_up;
    l.motion = touch_motion;
    l.frame = touch_frame;
    l.cancel = touch_cancel;
    return l;
}();

// Where the protocol has no release, destroying the client's object is all
// there is.
void let_go(seat& s, bool pointer) {
    if (pointer && s.pointer) {
        if (s.version >= WL_POINTER_RELEASE_SINCE_VERSION)
            wl_pointer_release(s.pointer);
        else
            wl_pointer_destroy(s.pointer);
        s.pointer = nullptr;
        s.pointer_here = false;
    }
    if (!pointer && s.touch) {
        if (s.version >= WL_TOUCH_RELEASE_SINCE_VERSION)
            wl_touch_release(s.touch);
        else
            wl_touch_destroy(s.touch);
        s.touch = nullptr;
        s.touching.clear();
    }
}

void seat_capabilities(void* data, wl_seat* wl, std::uint32_t capabilities) {
    seat& s = of(data);
    const bool has_pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
    if (has_pointer && !s.pointer) {
        s.pointer = wl_seat_get_pointer(wl);
        wl_pointer_add_listener(s.pointer, &pointer_listener, &s);
    } else if (!has_pointer) {
        let_go(s, true);
    }
    const bool has_touch = capabilities & WL_SEAT_CAPABILITY_TOUCH;
    if (has_touch && !s.touch) {
        s.touch = wl_seat_get_touch(wl);
        wl_touch_add_listener(s.touch, &touch_listener, &s);
    } else if (!has_touch) {
        let_go(s, false);
    }
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener seat_listener{seat_capabilities, seat_name};

}  // namespace

void seats_serve(const seat_window& window, int scale) {
    in.window = window;
    in.scale = scale;
    in.theme_name = environment("XCURSOR_THEME");
    const std::string size = environment("XCURSOR_SIZE");
    char* end = nullptr;
    const long asked = std::strtol(size.c_str(), &end, 10);
    if (!size.empty() && *end == '\0' && asked > 0 && asked <= 1024)
        in.theme_size = static_cast<int>(asked);
}

void seat_added(wl_registry* registry, std::uint32_t name, std::uint32_t version) {
    auto s = std::make_unique<seat>();
    s->name = name;
    s->version = std::min<std::uint32_t>(version, 5);
    s->wl = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, s->version));
    wl_seat_add_listener(s->wl, &seat_listener, s.get());
    in.seats.push_back(std::move(s));
}

bool seat_removed(std::uint32_t name) {
    for (auto s = in.seats.begin(); s != in.seats.end(); ++s) {
        seat& gone = **s;
        if (gone.name != name) continue;
        let_go(gone, true);
        let_go(gone, false);
        if (gone.cursor) wl_surface_destroy(gone.cursor);
        if (gone.version >= WL_SEAT_RELEASE_SINCE_VERSION)
            wl_seat_release(gone.wl);
        else
            wl_seat_destroy(gone.wl);
        in.seats.erase(s);
        return true;
    }
    return false;
}

void seats_follow_scale(int scale) {
    if (scale == in.scale) return;
    in.scale = scale;
    wl_cursor_theme* old = in.theme;
    in.theme = nullptr;
    in.arrow = nullptr;
    for (const std::unique_ptr<seat>& s : in.seats)
        if (s->pointer_here) show_arrow(*s);
    // Last: until then the pointers on the window showed its images.
    if (old) wl_cursor_theme_destroy(old);
}

}  // namespace gfx::wayland_window
