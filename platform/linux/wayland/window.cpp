// The window on Wayland, the layer's own: an xdg-shell toplevel, framed by
// the compositor where it offers to draw the frame (its decoration manager),
// else by a title bar of the layer's own, its pixels in shared-memory
// buffers. No EGL and no GPU: a picture of 390 x 250 is a copy of a few
// rows. A thread of the layer's own runs it, asleep in poll on the
// display's connection, on a wake-up descriptor the game's drawing writes
// to, and on the seats' word that the cursor's arrow has been read. Here
// are the globals, the outputs, the surface and its frame, the buffers and
// the thread; the seats are in input.cpp, the title bar in
// titlebar.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fractional-scale-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endings.h"
#include "input.h"
#include "internal.h"
#include "linux/backend.h"
#include "titlebar.h"
#include "window.h"
#include "xdg-activation-v1-client-protocol.h"

namespace gfx::wayland_window {

namespace {

// Written by the game thread to wake the window thread.
wakeup woken;

bool wake() { return woken.wake(); }

// A buffer of the window's picture in shared memory. The compositor reads
// it from the commit that attaches it until it releases it; meanwhile it
// is never written, so that no picture shows half drawn.
struct buffer {
    wl_buffer* wl = nullptr;
    std::uint32_t* pixels = nullptr;
    bool busy = false;
    // What the canvas changed since this buffer was last brought up to
    // date: the other buffer's presents.
    canvas::region stale{};
};

// Everything below is the window thread's alone.
struct window_state {
    std::string display_name;
    int width = 0;  // the drawing area, in the desktop's pixels
    int height = 0;
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    std::uint32_t compositor_version = 0;
    wl_shm* shm = nullptr;
    wl_surface* surface = nullptr;
    // Where the compositor offers both, it tells the window's scale in
    // 120ths, fractional ones too (preferred120, 0 until it does), and the
    // buffer, of that many device pixels, is shown at the drawing area's
    // size through the viewport. Elsewhere the scale is the whole number of
    // the outputs, and the buffer's scale says it.
    wp_fractional_scale_manager_v1* fractional_manager = nullptr;
    wp_viewporter* viewporter = nullptr;
    wp_fractional_scale_v1* fractional = nullptr;
    wp_viewport* viewport = nullptr;
    int preferred120 = 0;
    wl_subcompositor* subcompositor = nullptr;
    xdg_wm_base* wm_base = nullptr;
    xdg_surface* xdg = nullptr;
    xdg_toplevel* toplevel = nullptr;
    // The frame: the compositor's where it offers to draw one and says it
    // does (server_side), else the layer's own title bar.
    zxdg_decoration_manager_v1* decoration_manager = nullptr;
    zxdg_toplevel_decoration_v1* decoration = nullptr;
    bool server_side = false;
    bool own_bar = false;  // the title bar is there
    bool geometry_said = false;
    bool activated = false;
    bool configured = false;

    void* pool_memory = nullptr;
    std::size_t pool_size = 0;
    int buffer_width = 0;
    int buffer_height = 0;
    buffer buffers[2];
    // The buffer that is the canvas: the game draws into it, and a present
    // gives it to the compositor, the canvas moving into the other one.
    buffer* drawn = nullptr;
    // What changed since the last picture the compositor was given.
    canvas::region unshown{};
    // A present found the buffer drawn in still with the compositor: the
    // next release presents.
    bool present_waiting = false;
    bool whole_waiting = false;

    // The desktop's outputs with the scale each asks for, each handed to
    // its listener, and those the window is on.
    struct output {
        wl_output* wl = nullptr;
        std::uint32_t name = 0;  // the global's
        std::uint32_t version = 0;
        int scale = 1;
    };
    std::vector<std::unique_ptr<output>> outputs;
    std::vector<wl_output*> entered;

    // Where the compositor offers it: the window raised and focused with
    // the token its launcher left in XDG_ACTIVATION_TOKEN.
    xdg_activation_v1* activation = nullptr;
    std::string activation_token;

    // libwayland gives no object where it has no memory for one: a global
    // that could not be bound for want of it.
    bool short_of_memory = false;

    std::string caption;
} w;

std::string where() {
    return "cannot open the window on the Wayland display " + w.display_name + ": ";
}

// What libwayland would print on standard error, kept instead: the layer
// says what went wrong in a line of its own, and a refused request's line
// carries the compositor's words from there.
std::mutex libwayland_lock;
std::string libwayland_said;

void libwayland_says(const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> hold(libwayland_lock);
    libwayland_said = line;
}

// The compositor's own words on a refused request, as libwayland passed
// them on ("wl_surface@30: error 0: WORDS"); empty where it did not.
std::string compositor_words() {
    std::lock_guard<std::mutex> hold(libwayland_lock);
    const std::size_t error = libwayland_said.find(": error ");
    const std::size_t words =
        libwayland_said.find(": ", error == std::string::npos ? 0 : error + 8);
    if (error == std::string::npos || words == std::string::npos) return "";
    std::string said = libwayland_said.substr(words + 2);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return said;
}

// The connection failed: the compositor gone (the usual case: its end, a
// crash, the session's end) or, were the layer to send something wrong, a
// protocol error, which names the request refused.
[[noreturn]] void connection_failed() {
    const int error = wl_display_get_error(w.display);
    // libwayland had no memory for a request or an event.
    if (error == ENOMEM) fail("out of memory on the Wayland display " + w.display_name);
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(w.display, &interface, &id);
        std::string what =
            std::string(interface ? interface->name : "unknown") + " error " + std::to_string(code);
        const std::string words = compositor_words();
        if (!words.empty()) what += ": " + words;
        fail("the Wayland display " + w.display_name + " refused a request of the window (" + what +
             ")");
    }
    fail("lost the connection to the Wayland display " + w.display_name);
}

buffer& other_than(const buffer* b) { return b == &w.buffers[0] ? w.buffers[1] : w.buffers[0]; }

// The canvas moves into b, which the compositor does not hold, brought up
// to date from the buffer it leaves with what changed since b last held
// the picture; caller holds canvas_lock.
void draw_into(buffer& b) {
    const canvas& c = picture;
    for (int i = 0; i < b.stale.count; ++i) {
        const canvas::rect& copy = b.stale.parts[i];
        for (int y = copy.y0; y < copy.y1; ++y)
            std::memcpy(&b.pixels[static_cast<std::size_t>(y) * w.buffer_width + copy.x0],
                        &c.pixels[static_cast<std::size_t>(y) * c.width + copy.x0],
                        static_cast<std::size_t>(copy.x1 - copy.x0) * 4);
    }
    b.stale = {};
    canvas_use_pixels(b.pixels, true);
    w.drawn = &b;
}

// Shows the canvas: gives the compositor the buffer the game drew in,
// damaging only what changed since the last picture, and moves the canvas
// into the other buffer, which gets what changed since it last held the
// picture. Where the compositor still holds that one, the game's drawing
// waits for the first buffer released.
void present(bool whole = false) {
    if (!w.drawn || w.drawn->busy) {
        // The game waits for a buffer to draw in: the first released shows
        // what changed.
        w.present_waiting = true;
        w.whole_waiting = w.whole_waiting || whole;
        return;
    }
    whole = whole || w.whole_waiting;
    w.present_waiting = w.whole_waiting = false;
    shown.present_begins();  // drawing from here on shows next time
    buffer& into = *w.drawn;
    canvas::region damaged;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        buffer& next = other_than(&into);
        const canvas::region changed = to_present(whole);
        for (int i = 0; i < changed.count; ++i) {
            w.unshown.add(changed.parts[i]);
            next.stale.add(changed.parts[i]);
        }
        if (w.unshown.empty()) return;
        damaged = w.unshown;
        w.unshown = {};
        into.busy = true;
        if (!next.busy)
            draw_into(next);
        else
            canvas_read_begins();
    }
    wl_surface_attach(w.surface, into.wl, 0, 0);
    if (w.compositor_version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
        for (int i = 0; i < damaged.count; ++i) {
            const canvas::rect& d = damaged.parts[i];
            wl_surface_damage_buffer(w.surface, d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0);
        }
    } else {
        wl_surface_damage(w.surface, 0, 0, w.width, w.height);
    }
    wl_surface_commit(w.surface);
}

void buffer_released(void* data, wl_buffer*) {
    buffer& b = *static_cast<buffer*>(data);
    b.busy = false;
    if (w.drawn && w.drawn->busy) {
        // The game waited for this one: it draws on in it, or in the one it
        // drew in before, given back first.
        std::lock_guard<std::mutex> hold(canvas_lock);
        if (w.drawn == &b)
            canvas_read_ends();
        else
            draw_into(b);
    }
    if (w.present_waiting) present();
}
const wl_buffer_listener buffer_listener{buffer_released};

// Two buffers of the canvas's size in one piece of shared memory, in place
// of any before, the first of them the canvas. A buffer the compositor
// still shows keeps its picture: it has its own mapping of the memory,
// which nothing writes again.
bool make_buffers(std::string& error) {
    {
        // Unless the canvas has taken memory of its own at a new size, what
        // it holds goes back there.
        std::lock_guard<std::mutex> hold(canvas_lock);
        if (w.drawn && picture.pixels == w.drawn->pixels) canvas_use_pixels(nullptr);
        canvas_read_ends();
        w.drawn = nullptr;
    }
    for (buffer& b : w.buffers)
        if (b.wl) wl_buffer_destroy(b.wl);
    if (w.pool_memory) munmap(w.pool_memory, w.pool_size);
    w.pool_memory = nullptr;
    w.present_waiting = false;
    int bw = 0, bh = 0;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        bw = picture.width;
        bh = picture.height;
    }
    const std::size_t one = static_cast<std::size_t>(bw) * bh * 4;
    const int fd = memfd_create("pexalin-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(2 * one)) != 0) {
        error = std::string("no shared memory for the picture: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    void* memory = mmap(nullptr, 2 * one, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        error = std::string("no shared memory for the picture: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(w.shm, fd, static_cast<std::int32_t>(2 * one));
    for (buffer& b : w.buffers) b.wl = nullptr;
    for (int i = 0; pool && i < 2; ++i) {
        buffer& b = w.buffers[i];
        b.wl = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(i * one), bw, bh, bw * 4,
                                         WL_SHM_FORMAT_XRGB8888);
        if (!b.wl) break;
        b.pixels = reinterpret_cast<std::uint32_t*>(static_cast<char*>(memory) + i * one);
        b.busy = false;
        b.stale = {};
        b.stale.add(canvas::rect{0, 0, bw, bh});
        wl_buffer_add_listener(b.wl, &buffer_listener, &b);
    }
    // The buffers keep the pool's memory; the compositor has its own
    // mapping.
    if (pool) wl_shm_pool_destroy(pool);
    close(fd);
    if (!w.buffers[0].wl || !w.buffers[1].wl) {
        for (buffer& b : w.buffers)
            if (b.wl) wl_buffer_destroy(b.wl);
        for (buffer& b : w.buffers) b.wl = nullptr;
        munmap(memory, 2 * one);
        error = "out of memory for the picture's buffers";
        return false;
    }
    w.pool_memory = memory;
    w.pool_size = 2 * one;
    w.buffer_width = bw;
    w.buffer_height = bh;
    // The first buffer is the canvas from now on; the other lacks all of it,
    // but where nothing is drawn yet (the start): the canvas is black, as
    // the new memory is, and nothing need be copied or touched.
    std::lock_guard<std::mutex> hold(canvas_lock);
    const bool black = kept_operations() == 0;
    canvas_use_pixels(w.buffers[0].pixels, black);
    w.buffers[0].stale = {};
    if (black) w.buffers[1].stale = {};
    w.drawn = &w.buffers[0];
    return true;
}

bool fractional_path() { return w.fractional_manager && w.viewporter; }

// The whole-number scale to draw at: the largest that the outputs the
// window is on ask for, so that it is crisp on the sharpest of them; before
// it is on any, the largest of all.
int whole_scale() {
    // A buffer's scale can be set from the compositor's version 3.
    if (w.compositor_version < WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) return 1;
    int largest_entered = 0, largest = 1;
    for (const auto& o : w.outputs) {
        largest = std::max(largest, o->scale);
        if (std::find(w.entered.begin(), w.entered.end(), o->wl) != w.entered.end())
            largest_entered = std::max(largest_entered, o->scale);
    }
    return std::clamp(largest_entered > 0 ? largest_entered : largest, 1, max_scale);
}

// The scale to draw at, in 120ths: the compositor's own where it tells it,
// else the outputs' whole number.
int wanted_scale120() {
    if (fractional_path() && w.preferred120 > 0)
        return std::clamp(w.preferred120, scale_unit, max_scale * scale_unit);
    return whole_scale() * scale_unit;
}

int drawn_scale120() {
    std::lock_guard<std::mutex> hold(canvas_lock);
    return picture.scale120;
}

// Buffers of the canvas's size at scale120, shown at the drawing area's
// size: through the viewport, or at the buffers' whole-number scale.
bool draw_at(int scale120, std::string& error) {
    canvas_rescale(static_cast<double>(scale120) / scale_unit);
    if (!make_buffers(error)) return false;
    if (!fractional_path() && w.compositor_version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
        wl_surface_set_buffer_scale(w.surface, scale120 / scale_unit);
    if (!titlebar_draw(scale120, w.activated)) {
        error = std::string("no shared memory for the title bar: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The whole-number scale of the pointer's arrow for a window drawn at
// scale120: a fractional one rounded up, so that the compositor shrinks the
// arrow a little rather than enlarging it.
int cursor_scale(int scale120) { return (scale120 + scale_unit - 1) / scale_unit; }

// The whole picture drawn again at the new scale, into new buffers of its
// size: the game knows nothing of it.
void follow_scale() {
    const int scale120 = wanted_scale120();
    if (!shown.live || scale120 == drawn_scale120()) return;
    std::string error;
    if (!draw_at(scale120, error)) fail(error);
    present(true);
    seats_follow_scale(cursor_scale(scale120));
}

void preferred_scale(void*, wp_fractional_scale_v1*, std::uint32_t scale120) {
    w.preferred120 = static_cast<int>(std::min<std::uint32_t>(scale120, 1U << 16));
    follow_scale();
}
const wp_fractional_scale_v1_listener fractional_listener{preferred_scale};

void output_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                     std::int32_t, const char*, const char*, std::int32_t) {}
void output_mode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
void output_done(void*, wl_output*) { follow_scale(); }
void output_scale(void* data, wl_output*, std::int32_t factor) {
    static_cast<window_state::output*>(data)->scale = std::max(1, factor);
}
const wl_output_listener output_listener = [] {
    wl_output_listener l{};
    l.geometry = output_geometry;
    l.mode = output_mode;
    l.done = output_done;
    l.scale = output_scale;
    return l;
}();

void surface_enter(void*, wl_surface*, wl_output* output) {
    w.entered.push_back(output);
    follow_scale();
}
void surface_leave(void*, wl_surface*, wl_output* output) {
    w.entered.erase(std::remove(w.entered.begin(), w.entered.end(), output), w.entered.end());
    follow_scale();
}
const wl_surface_listener surface_listener{surface_enter, surface_leave};

void global_added(void*, wl_registry* registry, std::uint32_t name, const char* interface,
                  std::uint32_t version) {
    const std::string what = interface;
    if (what == wl_compositor_interface.name && !w.compositor) {
        w.compositor_version = std::min<std::uint32_t>(version, 4);
        w.compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, w.compositor_version));
        w.short_of_memory = w.short_of_memory || !w.compositor;
    } else if (what == wl_shm_interface.name && !w.shm) {
        w.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        w.short_of_memory = w.short_of_memory || !w.shm;
    } else if (what == wl_seat_interface.name) {
        // Every seat, also one added later: any of them may press.
        seat_added(registry, name, version);
    } else if (what == wp_fractional_scale_manager_v1_interface.name && !w.fractional_manager) {
        w.fractional_manager = static_cast<wp_fractional_scale_manager_v1*>(
            wl_registry_bind(registry, name, &wp_fractional_scale_manager_v1_interface, 1));
    } else if (what == wp_viewporter_interface.name && !w.viewporter) {
        w.viewporter = static_cast<wp_viewporter*>(
            wl_registry_bind(registry, name, &wp_viewporter_interface, 1));
    } else if (what == wl_output_interface.name && version >= 2) {
        // From version 2 an output tells its scale; from 3 it can be
        // released.
        auto o = std::make_unique<window_state::output>();
        o->name = name;
        o->version = std::min<std::uint32_t>(version, 3);
        o->wl = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, o->version));
        // Without it, the window draws at the other outputs' scale.
        if (!o->wl) return;
        wl_output_add_listener(o->wl, &output_listener, o.get());
        w.outputs.push_back(std::move(o));
    } else if (what == wl_subcompositor_interface.name && !w.subcompositor) {
        w.subcompositor = static_cast<wl_subcompositor*>(
            wl_registry_bind(registry, name, &wl_subcompositor_interface, 1));
    } else if (what == xdg_wm_base_interface.name && !w.wm_base) {
        w.wm_base =
            static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        w.short_of_memory = w.short_of_memory || !w.wm_base;
    } else if (what == zxdg_decoration_manager_v1_interface.name && !w.decoration_manager) {
        w.decoration_manager = static_cast<zxdg_decoration_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_decoration_manager_v1_interface, 1));
    } else if (what == xdg_activation_v1_interface.name && !w.activation) {
        w.activation = static_cast<xdg_activation_v1*>(
            wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
    }
}
// An output unplugged: the window may now be on outputs of another scale.
// A seat gone: its pointer and touch with it.
void global_removed(void*, wl_registry*, std::uint32_t name) {
    if (seat_removed(name)) return;
    for (auto o = w.outputs.begin(); o != w.outputs.end(); ++o) {
        if ((*o)->name != name) continue;
        wl_output* gone = (*o)->wl;
        w.entered.erase(std::remove(w.entered.begin(), w.entered.end(), gone), w.entered.end());
        if ((*o)->version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(gone);
        else
            wl_output_destroy(gone);
        w.outputs.erase(o);
        follow_scale();
        return;
    }
}
const wl_registry_listener registry_listener{global_added, global_removed};

// The window's size as the compositor counts it: the drawing area, and the
// title bar above it where the window draws its own.
void say_size() {
    const int top = w.own_bar ? titlebar_height : 0;
    // Equal least and greatest sizes: the window has one size, and a
    // compositor that tiles windows floats it.
    xdg_toplevel_set_min_size(w.toplevel, w.width, w.height + top);
    xdg_toplevel_set_max_size(w.toplevel, w.width, w.height + top);
}

// The window's bounds on its surface, the bar's included: set with each
// configure's acknowledgement, for the geometry counts only what has
// pictures by the commit that applies it (mutter refuses one that holds
// none).
void say_geometry() {
    const int top = w.own_bar ? titlebar_height : 0;
    xdg_surface_set_window_geometry(w.xdg, 0, -top, w.width, w.height + top);
}

// The frame the compositor said it draws, or none: the title bar comes or
// goes with the next configure's commit.
void follow_frame() {
    const bool own = !w.server_side;
    if (own == w.own_bar) return;
    if (own) {
        titlebar_window bar;
        bar.compositor = w.compositor;
        bar.subcompositor = w.subcompositor;
        bar.shm = w.shm;
        bar.viewporter = fractional_path() ? w.viewporter : nullptr;
        bar.compositor_version = w.compositor_version;
        bar.parent = w.surface;
        bar.toplevel = w.toplevel;
        bar.width = w.width;
        bar.caption = w.caption;
        // Without subsurfaces the window goes without a bar.
        if (!titlebar_open(bar)) return;
    } else {
        titlebar_close();
    }
    w.own_bar = own;
    say_size();
}

void decoration_configure(void*, zxdg_toplevel_decoration_v1*, std::uint32_t mode) {
    w.server_side = mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE;
}
const zxdg_toplevel_decoration_v1_listener decoration_listener{decoration_configure};

// The toplevel's size is fixed: whatever the compositor suggests, the
// window keeps the drawing area's. Of its states only whether it is the
// active window shows, on the title bar.
void toplevel_configure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array* states) {
    bool activated = false;
    const auto* state = static_cast<const std::uint32_t*>(states->data);
    for (std::size_t i = 0; i < states->size / sizeof *state; ++i)
        if (state[i] == XDG_TOPLEVEL_STATE_ACTIVATED) activated = true;
    w.activated = activated;
}
void toplevel_close(void*, xdg_toplevel*) { close_now(); }
// Filled in by name: newer headers give the listener more members, for
// events of versions the layer does not bind.
const xdg_toplevel_listener toplevel_listener = [] {
    xdg_toplevel_listener l{};
    l.configure = toplevel_configure;
    l.close = toplevel_close;
    return l;
}();

// The end of a configure: the frame and the bar's look follow it, and the
// acknowledgement takes effect with the surface's next commit.
void surface_configure(void*, xdg_surface* xdg, std::uint32_t serial) {
    follow_frame();
    if (shown.live && !titlebar_draw(drawn_scale120(), w.activated))
        fail("no shared memory for the title bar: " + std::string(std::strerror(errno)));
    if (w.own_bar || w.geometry_said) {
        say_geometry();
        w.geometry_said = true;
    }
    xdg_surface_ack_configure(xdg, serial);
    w.configured = true;
    if (shown.live) wl_surface_commit(w.surface);
}
const xdg_surface_listener xdg_surface_listener{surface_configure};

// Still answering: the compositor asks now and then.
void wm_base_ping(void*, xdg_wm_base* base, std::uint32_t serial) {
    xdg_wm_base_pong(base, serial);
}
const xdg_wm_base_listener wm_base_listener{wm_base_ping};

// Sends what is queued, waiting while the connection's buffer is full;
// false, with errno as the flush left it, where the connection failed.
bool flush() {
    while (wl_display_flush(w.display) < 0) {
        if (errno != EAGAIN) return false;
        pollfd out{wl_display_get_fd(w.display), POLLOUT, 0};
        poll(&out, 1, -1);
    }
    return true;
}

// A compositor that refuses a request says why and closes the connection
// at once. A flush that finds it closed (EPIPE) leaves that error unread,
// and libwayland records no error of its own for it: read what is there,
// so that connection_failed can name the request refused. The thread has
// prepared to read.
void read_last_words() {
    pollfd in{wl_display_get_fd(w.display), POLLIN, 0};
    // A closed connection reads at once; the bound is for a compositor
    // that only stopped reading.
    if (poll(&in, 1, 1000) > 0) {
        if (wl_display_read_events(w.display) == 0) wl_display_dispatch_pending(w.display);
    } else {
        wl_display_cancel_read(w.display);
    }
}

bool open_window(int width, int height, const std::string& title, int /*left*/, int /*top*/,
                 std::string& error) {
    w.width = width;
    w.height = height;
    // The token is this window's alone, for one use: no program the game
    // might start is to be given it. The game thread waits meanwhile, and
    // no other thread reads the environment.
    w.activation_token = environment("XDG_ACTIVATION_TOKEN");
    unsetenv("XDG_ACTIVATION_TOKEN");
    const std::string name = environment("WAYLAND_DISPLAY");
    w.display_name = name.empty() ? "wayland-0" : name;
    // The Wayland client library would say so with a line of its own.
    if (w.display_name.front() != '/' && environment("XDG_RUNTIME_DIR").empty()) {
        error = where() + "XDG_RUNTIME_DIR is not set";
        return false;
    }
    wl_log_set_handler_client(libwayland_says);
    w.display = wl_display_connect(nullptr);
    if (!w.display) {
        error = where() + std::strerror(errno);
        return false;
    }
    wl_registry* registry = wl_display_get_registry(w.display);
    if (!registry) {
        error = where() + "out of memory";
        return false;
    }
    wl_registry_add_listener(registry, &registry_listener, nullptr);
    if (wl_display_roundtrip(w.display) < 0) {
        error = where() + "the compositor ended the connection";
        return false;
    }
    // The outputs' scales come in answer to their binding.
    if (!w.outputs.empty() && wl_display_roundtrip(w.display) < 0) {
        error = where() + "the compositor ended the connection";
        return false;
    }
    if (!w.compositor || !w.shm || !w.wm_base) {
        error = where() + (w.short_of_memory ? std::string("out of memory")
                                             : std::string("the compositor offers no ") +
                                                   (!w.compositor ? "surfaces"
                                                    : !w.shm      ? "shared-memory buffers"
                                                                  : "desktop windows"));
        return false;
    }
    if (!woken.open()) {
        error = where() + std::strerror(errno);
        return false;
    }
    w.surface = wl_compositor_create_surface(w.compositor);
    if (!w.surface) {
        error = where() + "out of memory";
        return false;
    }
    wl_surface_add_listener(w.surface, &surface_listener, nullptr);
    // Opaque: the compositor need draw nothing under it.
    if (wl_region* opaque = wl_compositor_create_region(w.compositor)) {
        wl_region_add(opaque, 0, 0, width, height);
        wl_surface_set_opaque_region(w.surface, opaque);
        wl_region_destroy(opaque);
    }
    if (fractional_path()) {
        w.fractional =
            wp_fractional_scale_manager_v1_get_fractional_scale(w.fractional_manager, w.surface);
        w.viewport = wp_viewporter_get_viewport(w.viewporter, w.surface);
        if (!w.fractional || !w.viewport) {
            error = where() + "out of memory";
            return false;
        }
        wp_fractional_scale_v1_add_listener(w.fractional, &fractional_listener, nullptr);
        wp_viewport_set_destination(w.viewport, width, height);
    }
    // Before the frame is mapped: a pointer may enter the window as soon as
    // it is.
    seats_serve({w.compositor, w.compositor_version, w.shm, w.surface, width, height},
                cursor_scale(wanted_scale120()));
    xdg_wm_base_add_listener(w.wm_base, &wm_base_listener, nullptr);
    w.xdg = xdg_wm_base_get_xdg_surface(w.wm_base, w.surface);
    if (w.xdg) w.toplevel = xdg_surface_get_toplevel(w.xdg);
    if (!w.toplevel) {
        error = where() + "out of memory";
        return false;
    }
    xdg_surface_add_listener(w.xdg, &xdg_surface_listener, nullptr);
    xdg_toplevel_add_listener(w.toplevel, &toplevel_listener, nullptr);
    xdg_toplevel_set_app_id(w.toplevel, PEXALIN_APP_ID);
    xdg_toplevel_set_title(w.toplevel, title.c_str());
    w.caption = title;
    // Asked for before the first commit, so that the first configure says
    // who draws the frame. Until then the window counts on the answer it
    // asks for: a tiling compositor decides with the first commit whether
    // it floats the window.
    if (w.decoration_manager)
        w.decoration =
            zxdg_decoration_manager_v1_get_toplevel_decoration(w.decoration_manager, w.toplevel);
    // Without it (no memory for it) the window frames itself.
    if (w.decoration) {
        zxdg_toplevel_decoration_v1_add_listener(w.decoration, &decoration_listener, nullptr);
        zxdg_toplevel_decoration_v1_set_mode(w.decoration,
                                             ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
        w.server_side = true;
    }
    // Where the compositor draws no frame, the bar is there from the first
    // commit on.
    follow_frame();
    if (!w.own_bar) say_size();
    // The first commit, with no picture: the compositor answers with the
    // first configure.
    wl_surface_commit(w.surface);

    while (!w.configured)
        if (wl_display_dispatch(w.display) < 0) {
            error = where() + "the compositor ended the connection";
            return false;
        }
    // The first picture is drawn at the scale the compositor has told by
    // the time the frame is configured, else at that of the outputs the
    // window will most likely be on.
    wait_for_the_face();
    if (!draw_at(wanted_scale120(), error)) {
        error = where() + error;
        return false;
    }
    seats_follow_scale(cursor_scale(drawn_scale120()));
    shown.live = true;
    present(true);
    // Mapped by that commit: now the window can be raised.
    if (w.activation && !w.activation_token.empty()) {
        xdg_activation_v1_activate(w.activation, w.activation_token.c_str(), w.surface);
        xdg_activation_v1_destroy(w.activation);
        w.activation = nullptr;
    }
    if (!flush()) {
        error = where() + "the compositor ended the connection";
        return false;
    }
    return true;
}

void run() {
    const int display_fd = wl_display_get_fd(w.display);
    for (;;) {
        while (wl_display_prepare_read(w.display) != 0)
            if (wl_display_dispatch_pending(w.display) < 0) connection_failed();
        if (!shown.answering) seats_catch_up();
        if (!flush()) {
            if (errno == EPIPE)
                read_last_words();
            else
                wl_display_cancel_read(w.display);
            connection_failed();
        }
        pollfd fds[3] = {
            {display_fd, POLLIN, 0}, {woken.fd(), POLLIN, 0}, {seats_arrow_fd(), POLLIN, 0}};
        const int ready = poll(fds, 3, shown.answering ? answer_wait_ms : -1);
        if (ready > 0 && fds[0].revents) {
            if (wl_display_read_events(w.display) < 0) connection_failed();
        } else {
            wl_display_cancel_read(w.display);
        }
        if (wl_display_dispatch_pending(w.display) < 0) connection_failed();
        if (ready > 0 && (fds[2].revents & POLLIN)) seats_arrow_read();
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            woken.take();
            shown.woken();
            present();
        } else if (ready == 0 && shown.answering) {
            if (shown.answer_overdue()) present();
        }
    }
}

}  // namespace

const window_system window{open_window, run, wake};

}  // namespace gfx::wayland_window
