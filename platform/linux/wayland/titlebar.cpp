// The Wayland window's own title bar, where the compositor draws no frame
// (GNOME's mutter, weston): a subsurface above the drawing area, light as
// the desktop's own bars, dimmed while the window is not the active one,
// with the caption in the desktop's bold sans-serif face (the layer's
// FreeType text) and a minimize and a close button drawn as plain shapes at
// the window's scale. A press and drag on it moves the window, a right press
// opens the compositor's window menu; nothing on it reaches the game.
//
// A subsurface rather than rows of the window's own buffers: the drawing
// area's surface, buffers, damage and presses stay as they are where the
// compositor draws the frame, and the bar is drawn only when its look
// changes, never copied again with each answer to a press.
#include "titlebar.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include "viewporter-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "endings.h"
#include "internal.h"

namespace gfx::wayland_window {

namespace {

// The look, in logical pixels: each button a circle of button_radius
// whose centre lies half the bar down, the close button's button_inset in
// from the bar's right end, the minimize button button_step to its left.
constexpr int button_radius = 12;
constexpr int button_inset = 16;
constexpr int button_step = 32;
constexpr double icon_half = 4;  // the symbols' half width
constexpr int caption_em = 14;
// How far a press on the bar must go before it moves the window, so that
// a click moves nothing: the compositor's move takes the pointer until the
// next release, which may be a press on the game's board.
constexpr double drag_threshold = 4;
// Proportional asked for too: where the system has none of the faces its
// sans-serif alias names (a minimal Debian with the Liberation faces alone),
// fontconfig's best match for the alias is otherwise its monospaced face.
constexpr const char* caption_face = "sans-serif:bold:spacing=proportional";

struct look {
    std::uint32_t bar, border, ink, button, hovered, pressed;
};
// Active, and dimmed while another window is.
constexpr look active_look{0xebebeb, 0xd6d6d6, 0x2e3436, 0xd4d4d4, 0xc8c8c8, 0xa8a8a8};
constexpr look backdrop_look{0xfafafa, 0xe6e6e6, 0x929595, 0xe6e6e6, 0xdadada, 0xc0c0c0};

enum class part { none, bar, minimize, close };

// A picture of the bar in shared memory. The compositor reads it until it
// releases it; one drawn over is let go then.
struct bar_picture {
    wl_buffer* wl = nullptr;
    void* memory = nullptr;
    std::size_t size = 0;
    bool released = false;
    bool current = true;
    ~bar_picture() {
        if (wl) wl_buffer_destroy(wl);
        if (memory) munmap(memory, size);
    }
};

struct bar_state {
    titlebar_window window;
    wl_surface* surface = nullptr;
    wl_subsurface* subsurface = nullptr;
    wp_viewport* viewport = nullptr;
    int scale120 = 0;  // 0 until first drawn
    bool active = false;
    std::vector<std::unique_ptr<bar_picture>> pictures;  // the current last

    // The button a pointer is over, and the one a left press or a touch
    // holds down: it acts when let go over it.
    part hovered = part::none;
    part held = part::none;
    wl_seat* held_by = nullptr;
    bool held_by_touch = false;
    std::int32_t touch_id = 0;
    double touch_x = 0, touch_y = 0;

    // A press on the bar away from the buttons, which moves the window once
    // it is dragged past drag_threshold: the seat, whether a touch, the
    // press's serial and where it came down.
    wl_seat* drag_seat = nullptr;
    bool drag_by_touch = false;
    std::int32_t drag_touch_id = 0;
    std::uint32_t drag_serial = 0;
    double drag_x = 0, drag_y = 0;
} bar;

double button_centre_x(part p) {
    const double close = bar.window.width - button_inset;
    return p == part::close ? close : close - button_step;
}

part part_at(double x, double y) {
    if (x < 0 || y < 0 || x >= bar.window.width || y >= titlebar_height) return part::none;
    for (part p : {part::close, part::minimize})
        if (std::abs(x - button_centre_x(p)) < button_step / 2.0) return p;
    return part::bar;
}

void picture_released(void* data, wl_buffer*) {
    auto* released = static_cast<bar_picture*>(data);
    released->released = true;
    if (released->current) return;
    bar.pictures.erase(std::remove_if(bar.pictures.begin(), bar.pictures.end(),
                                      [&](const auto& p) { return p.get() == released; }),
                       bar.pictures.end());
}
const wl_buffer_listener picture_listener{picture_released};

std::uint32_t mix(std::uint32_t under, std::uint32_t over, double coverage) {
    if (coverage <= 0) return under;
    if (coverage >= 1) return over;
    std::uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const double u = under >> shift & 0xFF, o = over >> shift & 0xFF;
        out |= static_cast<std::uint32_t>(std::lround(u + (o - u) * coverage)) << shift;
    }
    return out;
}

// How much of the device pixel whose centre is (px, py) lies within half
// of the segment from (x0, y0) to (x1, y1), all in device pixels: a pixel
// wide ramp at its edge.
double segment_coverage(double px, double py, double x0, double y0, double x1, double y1,
                        double half) {
    const double dx = x1 - x0, dy = y1 - y0;
    const double along =
        std::clamp(((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    const double d = std::hypot(px - x0 - along * dx, py - y0 - along * dy);
    return std::clamp(half - d + 0.5, 0.0, 1.0);
}

// The bar at its scale into pixels of width x height device pixels.
void paint(std::uint32_t* pixels, int width, int height) {
    const look& l = bar.active ? active_look : backdrop_look;
    const int border_top = device_of(titlebar_height - 1, bar.scale120);
    for (int y = 0; y < height; ++y)
        std::fill_n(&pixels[static_cast<std::size_t>(y) * width], width,
                    y >= border_top ? l.border : l.bar);

    const double f = static_cast<double>(bar.scale120) / scale_unit;
    const double cy = titlebar_height / 2.0 * f;
    for (part p : {part::minimize, part::close}) {
        const double cx = button_centre_x(p) * f;
        const double r = button_radius * f;
        const std::uint32_t fill = p != bar.hovered ? l.button
                                   : p == bar.held  ? l.pressed
                                                    : l.hovered;
        const int x0 = std::max(0, static_cast<int>(cx - r) - 1);
        const int x1 = std::min(width, static_cast<int>(cx + r) + 2);
        const int y0 = std::max(0, static_cast<int>(cy - r) - 1);
        const int y1 = std::min(height, static_cast<int>(cy + r) + 2);
        const double h = icon_half * f;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                std::uint32_t& out = pixels[static_cast<std::size_t>(y) * width + x];
                out = mix(out, fill, std::clamp(r - std::hypot(px - cx, py - cy) + 0.5, 0.0, 1.0));
                double symbol = 0;
                if (p == part::close) {
                    const double half = 0.75 * f;
                    symbol =
                        std::max(segment_coverage(px, py, cx - h, cy - h, cx + h, cy + h, half),
                                 segment_coverage(px, py, cx - h, cy + h, cx + h, cy - h, half));
                } else {
                    // A line at the bottom of the symbol's square, whole
                    // logical pixels thick.
                    const double line = cy + (icon_half - 1) * f;
                    symbol = segment_coverage(px, py, cx - h, line, cx + h, line, f);
                }
                out = mix(out, l.ink, symbol);
            }
    }

    const text_image caption =
        text_in_face(caption_face, caption_em, bar.scale120, bar.window.caption.c_str());
    if (caption.width <= 0) return;
    // Centred on the bar, unless that would put it under the buttons; cut
    // before them where it is wider than the room left of them.
    const int room_right =
        static_cast<int>((button_centre_x(part::minimize) - button_step / 2.0) * f);
    const int margin = device_of(8, bar.scale120);
    int left = (width - caption.width) / 2;
    if (left + caption.width > room_right) left = std::max(margin, room_right - caption.width);
    const int top = (height - caption.rows) / 2;
    for (int y = 0; y < caption.rows; ++y) {
        const int py = top + y;
        if (py < 0 || py >= border_top) continue;
        for (int x = 0; x < caption.width && left + x < room_right; ++x) {
            const std::uint8_t a = caption.alpha[static_cast<std::size_t>(y) * caption.width + x];
            std::uint32_t& out = pixels[static_cast<std::size_t>(py) * width + left + x];
            out = mix(out, l.ink, a / 255.0);
        }
    }
}

// Draws the bar anew into a picture of its own and commits it: it shows
// with the parent's next commit.
bool redraw() {
    const int width = device_of(bar.window.width, bar.scale120);
    const int height = device_of(titlebar_height, bar.scale120);
    auto made = std::make_unique<bar_picture>();
    made->size = static_cast<std::size_t>(width) * height * 4;
    const int fd = memfd_create("pexalin-title-bar", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(made->size)) != 0) {
        close(fd);
        return false;
    }
    void* memory = mmap(nullptr, made->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        return false;
    }
    made->memory = memory;
    auto* pixels = static_cast<std::uint32_t*>(memory);
    paint(pixels, width, height);
    // The unused byte set, as most programs leave it: weston's screenshots
    // take it for the pixel's alpha.
    for (std::size_t i = 0; i < made->size / 4; ++i) pixels[i] |= 0xFF000000U;
    wl_shm_pool* pool =
        wl_shm_create_pool(bar.window.shm, fd, static_cast<std::int32_t>(made->size));
    if (pool) {
        made->wl =
            wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
        wl_shm_pool_destroy(pool);
    }
    close(fd);
    if (!made->wl) {
        errno = ENOMEM;
        return false;
    }
    wl_buffer_add_listener(made->wl, &picture_listener, made.get());

    if (bar.viewport) {
        wp_viewport_set_destination(bar.viewport, bar.window.width, titlebar_height);
    } else if (bar.window.compositor_version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) {
        wl_surface_set_buffer_scale(bar.surface, std::max(1, bar.scale120 / scale_unit));
    }
    wl_surface_attach(bar.surface, made->wl, 0, 0);
    if (bar.window.compositor_version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION)
        wl_surface_damage_buffer(bar.surface, 0, 0, width, height);
    else
        wl_surface_damage(bar.surface, 0, 0, bar.window.width, titlebar_height);
    wl_surface_commit(bar.surface);

    // The pictures drawn over go once the compositor is done with them.
    for (auto p = bar.pictures.begin(); p != bar.pictures.end();) {
        (*p)->current = false;
        p = (*p)->released ? bar.pictures.erase(p) : p + 1;
    }
    bar.pictures.push_back(std::move(made));
    return true;
}

// A change of the buttons' look, shown at once: a subsurface's picture
// shows with its parent's commit.
void show_buttons(part hovered, part held) {
    if (hovered == bar.hovered && held == bar.held) return;
    bar.hovered = hovered;
    bar.held = held;
    if (bar.scale120 > 0 && redraw()) wl_surface_commit(bar.window.parent);
}

void drag_begins(wl_seat* seat, bool touch, std::int32_t id, std::uint32_t serial, double x,
                 double y) {
    bar.drag_seat = seat;
    bar.drag_by_touch = touch;
    bar.drag_touch_id = id;
    bar.drag_serial = serial;
    bar.drag_x = x;
    bar.drag_y = y;
}

// The press that may drag moved to (x, y): past the threshold, the
// compositor moves the window from here on.
void drag_to(double x, double y) {
    if (std::hypot(x - bar.drag_x, y - bar.drag_y) < drag_threshold) return;
    xdg_toplevel_move(bar.window.toplevel, bar.drag_seat, bar.drag_serial);
    bar.drag_seat = nullptr;
}

void let_go_of_button() {
    bar.held_by = nullptr;
    bar.held_by_touch = false;
    show_buttons(bar.hovered, part::none);
}

// A button let go over itself does what it says.
void act(part p) {
    let_go_of_button();
    if (p == part::close) close_now();
    if (p == part::minimize) {
        xdg_toplevel_set_minimized(bar.window.toplevel);
        show_buttons(part::none, part::none);
    }
}

}  // namespace

bool titlebar_open(const titlebar_window& window) {
    if (bar.surface) return true;
    if (!window.subcompositor) return false;
    bar.window = window;
    // Without memory for them, the window goes without a bar.
    bar.surface = wl_compositor_create_surface(window.compositor);
    if (!bar.surface) return false;
    bar.subsurface =
        wl_subcompositor_get_subsurface(window.subcompositor, bar.surface, window.parent);
    if (!bar.subsurface) {
        wl_surface_destroy(bar.surface);
        bar.surface = nullptr;
        return false;
    }
    // Above the drawing area, its picture shown together with the
    // parent's.
    wl_subsurface_set_position(bar.subsurface, 0, -titlebar_height);
    if (window.viewporter)
        bar.viewport = wp_viewporter_get_viewport(window.viewporter, bar.surface);
    if (wl_region* opaque = wl_compositor_create_region(window.compositor)) {
        wl_region_add(opaque, 0, 0, window.width, titlebar_height);
        wl_surface_set_opaque_region(bar.surface, opaque);
        wl_region_destroy(opaque);
    }
    bar.scale120 = 0;
    return true;
}

void titlebar_close() {
    if (!bar.surface) return;
    if (bar.viewport) wp_viewport_destroy(bar.viewport);
    wl_subsurface_destroy(bar.subsurface);
    wl_surface_destroy(bar.surface);
    bar.pictures.clear();
    const titlebar_window window = bar.window;
    bar = {};
    bar.window = window;
}

wl_surface* titlebar_surface() { return bar.surface; }

bool titlebar_draw(int scale120, bool active) {
    if (!bar.surface || (scale120 == bar.scale120 && active == bar.active)) return true;
    bar.scale120 = scale120;
    bar.active = active;
    return redraw();
}

void titlebar_pointer_motion(wl_seat* seat, double x, double y) {
    if (bar.drag_seat == seat && !bar.drag_by_touch) drag_to(x, y);
    const part over = part_at(x, y);
    show_buttons(over == part::bar ? part::none : over, bar.held);
}

void titlebar_pointer_left(wl_seat* seat) {
    if (bar.held_by == seat && !bar.held_by_touch) {
        bar.held_by = nullptr;
        bar.held = part::none;
    }
    if (bar.drag_seat == seat && !bar.drag_by_touch) bar.drag_seat = nullptr;
    show_buttons(part::none, bar.held);
}

void titlebar_pointer_button(wl_seat* seat, std::uint32_t serial, double x, double y,
                             std::uint32_t button, bool pressed) {
    const part at = part_at(x, y);
    if (button == BTN_RIGHT && pressed && at != part::none) {
        // The menu's place is given on the window's own surface, which the
        // bar lies above.
        xdg_toplevel_show_window_menu(bar.window.toplevel, seat, serial, static_cast<int>(x),
                                      static_cast<int>(y) - titlebar_height);
        return;
    }
    if (button != BTN_LEFT) return;
    if (pressed) {
        if (at == part::bar) {
            drag_begins(seat, false, 0, serial, x, y);
        } else if ((at == part::close || at == part::minimize) && !bar.held_by) {
            bar.held_by = seat;
            bar.held_by_touch = false;
            show_buttons(at, at);
        }
    } else if (bar.drag_seat == seat && !bar.drag_by_touch) {
        bar.drag_seat = nullptr;
    } else if (bar.held_by == seat && !bar.held_by_touch) {
        if (at == bar.held)
            act(at);
        else
            let_go_of_button();
    }
}

void titlebar_touch_down(wl_seat* seat, std::uint32_t serial, std::int32_t id, double x, double y) {
    const part at = part_at(x, y);
    if (at == part::bar) {
        drag_begins(seat, true, id, serial, x, y);
    } else if ((at == part::close || at == part::minimize) && !bar.held_by) {
        bar.held_by = seat;
        bar.held_by_touch = true;
        bar.touch_id = id;
        bar.touch_x = x;
        bar.touch_y = y;
        show_buttons(at, at);
    }
}

void titlebar_touch_motion(wl_seat* seat, std::int32_t id, double x, double y) {
    if (bar.drag_seat == seat && bar.drag_by_touch && bar.drag_touch_id == id) drag_to(x, y);
    if (bar.held_by != seat || !bar.held_by_touch || bar.touch_id != id) return;
    bar.touch_x = x;
    bar.touch_y = y;
}

void titlebar_touch_cancel(wl_seat* seat, std::int32_t id) {
    if (bar.drag_seat == seat && bar.drag_by_touch && bar.drag_touch_id == id)
        bar.drag_seat = nullptr;
    if (bar.held_by != seat || !bar.held_by_touch || bar.touch_id != id) return;
    let_go_of_button();
    show_buttons(part::none, part::none);
}

void titlebar_touch_up(wl_seat* seat, std::int32_t id) {
    if (bar.drag_seat == seat && bar.drag_by_touch && bar.drag_touch_id == id)
        bar.drag_seat = nullptr;
    if (bar.held_by != seat || !bar.held_by_touch || bar.touch_id != id) return;
    const part held = bar.held;
    if (part_at(bar.touch_x, bar.touch_y) == held) {
        act(held);
    } else {
        let_go_of_button();
        show_buttons(part::none, part::none);
    }
}

}  // namespace gfx::wayland_window
