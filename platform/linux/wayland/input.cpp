// The Wayland window's seats: a left button or a first touch on the
// window's own surface is a press, on its title bar the bar's; the pointer
// over either shows the desktop's arrow, from its cursor theme (read on a
// thread of its own), at the scale the window draws at. Each seat is its
// own struct, handed to its listeners as their data.
#include "input.h"

#include <linux/input-event-codes.h>
#include <wayland-cursor.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endings.h"
#include "internal.h"
#include "titlebar.h"
#include "window.h"

namespace gfx::wayland_window {

namespace {

struct seat {
    std::uint32_t name = 0;  // the global's
    std::uint32_t version = 0;
    wl_seat* wl = nullptr;

    wl_pointer* pointer = nullptr;
    bool pointer_here = false;    // on the window's own surface
    bool pointer_on_bar = false;  // on the window's title bar
    std::uint32_t enter_serial = 0;
    double pointer_x = 0;
    double pointer_y = 0;
    // The pointer's image over the window, made at its first enter. It
    // keeps its picture from one enter to the next; cursor_scale is the
    // scale of the arrow it shows (0: none yet), the hotspot in its
    // logical pixels.
    wl_surface* cursor = nullptr;
    int cursor_scale = 0;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
    // The cursor surface is still to show the arrow at this scale, and to
    // be set where the pointer is on the window by then (seats_catch_up).
    bool cursor_due = false;

    wl_touch* touch = nullptr;
    // The touch points down now, anywhere: only one that comes down alone
    // presses.
    std::vector<std::int32_t> touching;
    // Those that came down on the title bar, whose moves and lifting are
    // the bar's.
    std::vector<std::int32_t> touching_bar;
};

struct input_state {
    seat_window window;
    int scale = 1;  // the window's
    std::vector<std::unique_ptr<seat>> seats;

    // The desktop's cursor theme, and the size of its images at scale 1.
    std::string theme_name;
    int theme_size = 24;
    // A scale at which the theme had no arrow at all: not looked for again.
    int no_arrow_at = 0;
} in;

// The scale of the cursor's images: the window's whole-number one, a
// fractional one rounded up (window.cpp), the buffer's scale to
// match.
int cursor_scale() { return in.scale; }

// The theme's arrow at one scale, read from the cursor theme: its first
// image in a buffer of the theme's shared memory, or none where the theme
// has no arrow. The theme is kept only until the arrow is on the cursor
// surfaces: libwayland-cursor holds all its cursors in shared memory (with
// Adwaita, 0.7 MB of the game's private memory at 24 pixels, 2.1 MB at 48,
// 8 MB at 96, where the whole game has some 2.5 MB), while a surface keeps
// its picture without its buffer, which nothing writes again. Where the
// theme is missing, libwayland-cursor gives its built-in cursors.
struct arrow {
    int scale = 0;
    wl_cursor_theme* theme = nullptr;
    wl_cursor_image* image = nullptr;
    wl_buffer* buffer = nullptr;
};

// Reads the theme and makes the arrow's buffer: requests on the shared
// memory alone, which any thread may make.
arrow read_arrow(int scale) {
    arrow a;
    a.scale = scale;
    a.theme = wl_cursor_theme_load(in.theme_name.empty() ? nullptr : in.theme_name.c_str(),
                                   in.theme_size * scale, in.window.shm);
    const wl_cursor* found = nullptr;
    if (a.theme) {
        found = wl_cursor_theme_get_cursor(a.theme, "left_ptr");
        if (!found) found = wl_cursor_theme_get_cursor(a.theme, "default");
    }
    a.image = found && found->image_count > 0 ? found->images[0] : nullptr;
    a.buffer = a.image ? wl_cursor_image_get_buffer(a.image) : nullptr;
    return a;
}

// Reading the theme takes a while: libwayland-cursor reads every cursor in
// it, some 20 ms at 24 pixels, 70 at 48, 280 at 96 with Adwaita here. A
// thread of its own reads it, so that the window thread goes on handing
// presses to the game and drawing meanwhile; it ends once it has read, so
// that the rare reading (at the first enter, at a new scale) leaves no
// thread behind. Where it cannot start, the window thread reads the theme
// itself.
struct arrow_reader {
    std::mutex lock;
    bool reading = false;
    bool have_read = false;
    arrow read;
    // Written when an arrow has been read, for the window thread's poll.
    wakeup ready;
} reader;

void read_arrow_for_window(int scale) {
    const arrow a = read_arrow(scale);
    {
        std::lock_guard<std::mutex> hold(reader.lock);
        reader.reading = false;
        reader.read = a;
        reader.have_read = true;
    }
    // Only a full counter refuses, and it is read before long.
    reader.ready.wake();
}

// Puts the arrow on the cursor surfaces that show another scale's, and
// sets it where a pointer is on the window and waits for it.
void show_read(arrow a) {
    if (a.scale != cursor_scale()) {
        // The scale changed again while it was read: the next catch-up
        // asks for the new one.
        if (a.theme) wl_cursor_theme_destroy(a.theme);
        return;
    }
    std::vector<seat*> due;
    for (const std::unique_ptr<seat>& s : in.seats)
        if (s->cursor_due) {
            due.push_back(s.get());
            s->cursor_due = false;
        }
    if (!a.buffer) {
        // The compositor goes on showing what it likes.
        in.no_arrow_at = a.scale;
        if (a.theme) wl_cursor_theme_destroy(a.theme);
        return;
    }
    // A buffer's size is a whole number of logical pixels at its scale:
    // where the theme has no image at the size asked for, the nearest may
    // not divide by the scale.
    const bool scalable = in.window.compositor_version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION;
    int scale = scalable ? a.scale : 1;
    while (scale > 1 && (a.image->width % scale != 0 || a.image->height % scale != 0)) --scale;
    // Every cursor surface at once: those off the window now show the
    // arrow at the new scale at their next enter, with no reading then.
    for (const std::unique_ptr<seat>& s : in.seats) {
        if (!s->cursor || s->cursor_scale == a.scale) continue;
        if (scalable) wl_surface_set_buffer_scale(s->cursor, scale);
        wl_surface_attach(s->cursor, a.buffer, 0, 0);
        wl_surface_damage(s->cursor, 0, 0, static_cast<std::int32_t>(a.image->width) / scale,
                          static_cast<std::int32_t>(a.image->height) / scale);
        wl_surface_commit(s->cursor);
        s->cursor_scale = a.scale;
        s->hotspot_x = static_cast<std::int32_t>(a.image->hotspot_x) / scale;
        s->hotspot_y = static_cast<std::int32_t>(a.image->hotspot_y) / scale;
    }
    wl_cursor_theme_destroy(a.theme);
    for (seat* s : due)
        if ((s->pointer_here || s->pointer_on_bar) && s->pointer && s->cursor_scale == a.scale)
            wl_pointer_set_cursor(s->pointer, s->enter_serial, s->cursor, s->hotspot_x,
                                  s->hotspot_y);
}

// The arrow at scale, for the cursors due: read on a thread of its own, or
// here where none can start. While one is read, another scale waits for it
// to land (show_read lets it go), and is asked for at the next catch-up.
void want_arrow(int scale) {
    if (reader.ready.fd() < 0) reader.ready.open();
    bool threaded = false;
    {
        std::lock_guard<std::mutex> hold(reader.lock);
        if (reader.reading || reader.have_read) return;
        threaded = reader.reading = reader.ready.fd() >= 0;
    }
    if (threaded) {
        if (start_thread([scale] { read_arrow_for_window(scale); }).empty()) return;
        std::lock_guard<std::mutex> hold(reader.lock);
        reader.reading = false;
    }
    show_read(read_arrow(scale));
}

// The arrow as the pointer's image from the last enter on: at once where
// the seat's cursor surface shows it at this scale already, else once the
// theme has been read (seats_catch_up).
void show_arrow(seat& s) {
    if (s.cursor && s.cursor_scale == cursor_scale())
        wl_pointer_set_cursor(s.pointer, s.enter_serial, s.cursor, s.hotspot_x, s.hotspot_y);
    else
        s.cursor_due = true;
}

// A left press at the surface's (x, y), time_ms on the compositor's clock,
// from any seat: the same press slots and double-click rule for all. The
// surface's coordinates are the drawing area's logical pixels, whatever
// the scale the window draws at.
void press_at(double surface_x, double surface_y, std::uint32_t time_ms) {
    left_press(static_cast<int>(std::floor(surface_x)), static_cast<int>(std::floor(surface_y)),
               scale_unit, in.window.width, in.window.height, time_ms);
}

seat& of(void* data) { return *static_cast<seat*>(data); }

// The pointer: presses at its last position on the window's own surface.
void pointer_enter(void* data, wl_pointer*, std::uint32_t serial, wl_surface* surface, wl_fixed_t x,
                   wl_fixed_t y) {
    seat& s = of(data);
    s.pointer_here = surface && surface == in.window.surface;
    s.pointer_on_bar = surface && surface == titlebar_surface();
    s.enter_serial = serial;
    s.pointer_x = wl_fixed_to_double(x);
    s.pointer_y = wl_fixed_to_double(y);
    if (s.pointer_here || s.pointer_on_bar) show_arrow(s);
    if (s.pointer_on_bar) titlebar_pointer_motion(s.wl, s.pointer_x, s.pointer_y);
}
void pointer_leave(void* data, wl_pointer*, std::uint32_t, wl_surface*) {
    seat& s = of(data);
    if (s.pointer_on_bar) titlebar_pointer_left(s.wl);
    s.pointer_here = false;
    s.pointer_on_bar = false;
}
void pointer_motion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    seat& s = of(data);
    s.pointer_x = wl_fixed_to_double(x);
    s.pointer_y = wl_fixed_to_double(y);
    if (s.pointer_on_bar) titlebar_pointer_motion(s.wl, s.pointer_x, s.pointer_y);
}
void pointer_button(void* data, wl_pointer*, std::uint32_t serial, std::uint32_t time,
                    std::uint32_t button, std::uint32_t state) {
    const seat& s = of(data);
    const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
    if (s.pointer_on_bar)
        titlebar_pointer_button(s.wl, serial, s.pointer_x, s.pointer_y, button, pressed);
    if (!s.pointer_here || button != BTN_LEFT || !pressed) return;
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
void touch_down(void* data, wl_touch*, std::uint32_t serial, std::uint32_t time,
                wl_surface* surface, std::int32_t id, wl_fixed_t x, wl_fixed_t y) {
    seat& s = of(data);
    const bool alone = s.touching.empty();
    s.touching.push_back(id);
    if (alone && surface && surface == in.window.surface)
        press_at(wl_fixed_to_double(x), wl_fixed_to_double(y), time);
    if (surface && surface == titlebar_surface()) {
        s.touching_bar.push_back(id);
        titlebar_touch_down(s.wl, serial, id, wl_fixed_to_double(x), wl_fixed_to_double(y));
    }
}
bool on_bar(const seat& s, std::int32_t id) {
    return std::find(s.touching_bar.begin(), s.touching_bar.end(), id) != s.touching_bar.end();
}
void touch_up(void* data, wl_touch*, std::uint32_t, std::uint32_t, std::int32_t id) {
    seat& s = of(data);
    s.touching.erase(std::remove(s.touching.begin(), s.touching.end(), id), s.touching.end());
    if (!on_bar(s, id)) return;
    s.touching_bar.erase(std::remove(s.touching_bar.begin(), s.touching_bar.end(), id),
                         s.touching_bar.end());
    titlebar_touch_up(s.wl, id);
}
void touch_motion(void* data, wl_touch*, std::uint32_t, std::int32_t id, wl_fixed_t x,
                  wl_fixed_t y) {
    const seat& s = of(data);
    if (on_bar(s, id))
        titlebar_touch_motion(s.wl, id, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void touch_frame(void*, wl_touch*) {}
// The compositor took the touch points for itself (a gesture of its own).
void touch_cancel(void* data, wl_touch*) {
    seat& s = of(data);
    s.touching.clear();
    for (std::int32_t id : s.touching_bar) titlebar_touch_cancel(s.wl, id);
    s.touching_bar.clear();
}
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
        if (s.pointer_on_bar) titlebar_pointer_left(s.wl);
        s.pointer = nullptr;
        s.pointer_here = false;
        s.pointer_on_bar = false;
    }
    if (!pointer && s.touch) {
        if (s.version >= WL_TOUCH_RELEASE_SINCE_VERSION)
            wl_touch_release(s.touch);
        else
            wl_touch_destroy(s.touch);
        s.touch = nullptr;
        s.touching.clear();
        for (std::int32_t id : s.touching_bar) titlebar_touch_cancel(s.wl, id);
        s.touching_bar.clear();
    }
}

// libwayland gives no object where it has no memory for one. A seat, or
// its pointer or touch, that the window cannot have is presses lost
// without a word: the game ends instead.
[[noreturn]] void no_memory_for_input() { fail("out of memory for the Wayland seats"); }

void seat_capabilities(void* data, wl_seat* wl, std::uint32_t capabilities) {
    seat& s = of(data);
    const bool has_pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
    if (has_pointer && !s.pointer) {
        s.pointer = wl_seat_get_pointer(wl);
        if (!s.pointer) no_memory_for_input();
        wl_pointer_add_listener(s.pointer, &pointer_listener, &s);
    } else if (!has_pointer) {
        let_go(s, true);
    }
    const bool has_touch = capabilities & WL_SEAT_CAPABILITY_TOUCH;
    if (has_touch && !s.touch) {
        s.touch = wl_seat_get_touch(wl);
        if (!s.touch) no_memory_for_input();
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
    if (!s->wl) no_memory_for_input();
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
    for (const std::unique_ptr<seat>& s : in.seats)
        if ((s->pointer_here || s->pointer_on_bar) && s->pointer) s->cursor_due = true;
}

void seats_catch_up() {
    bool due = false;
    for (const std::unique_ptr<seat>& s : in.seats) {
        if (!s->cursor_due) continue;
        due = true;
        if (!s->cursor) s->cursor = wl_compositor_create_surface(in.window.compositor);
    }
    if (!due) return;
    if (in.no_arrow_at == cursor_scale()) {
        for (const std::unique_ptr<seat>& s : in.seats) s->cursor_due = false;
        return;
    }
    want_arrow(cursor_scale());
}

int seats_arrow_fd() { return reader.ready.fd(); }

void seats_arrow_read() {
    reader.ready.take();
    arrow a;
    {
        std::lock_guard<std::mutex> hold(reader.lock);
        if (!reader.have_read) return;
        a = reader.read;
        reader.have_read = false;
        reader.read = {};
    }
    show_read(a);
}

}  // namespace gfx::wayland_window
