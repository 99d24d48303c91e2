// The window in a browser: the page's one canvas, its backing store the
// canvas's device pixels, shown with putImageData, the scale the page's
// devicePixelRatio. The browser runs it between the game's waits, on the
// one thread a page has: a wait for a press awaits the next press through
// Asyncify, and delay sleeps the same way. The page's side is page.js.
#include <emscripten.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "window.h"

extern "C" {
// page.js: the canvas sized and followed (its presses, the screen's scale)
// under the caption; false where the page has no 2D canvas.
bool web_open(int width, int height, const char* title);
// The canvas's backing store, width x height device pixels.
void web_resize(int width, int height);
// width x height RGBA pixels from rgba put at device pixel (x, y).
void web_put(const std::uint8_t* rgba, int x, int y, int width, int height);
// The page's devicePixelRatio in 120ths, to the nearest.
int web_scale120();
}

// The game's wait for a press: the page's events run until the next press
// resolves the promise, or timeout_ms where it is 0 or more.
EM_ASYNC_JS(void, web_await_press, (int timeout_ms), { await page_press_awaited(timeout_ms); });

namespace gfx::web_window {

namespace {

struct window_state {
    int width = 0;  // the drawing area, in drawing pixels
    int height = 0;
    int scale120 = scale_unit;
    // A part of the canvas as ImageData wants it, R, G, B and A bytes.
    std::vector<std::uint32_t> rgba;
} w;

// The page's scale as the canvas can be drawn at.
int scale120_now() { return std::clamp(web_scale120(), scale_unit, max_scale * scale_unit); }

// Puts the canvas's rectangle r on the page's; caller holds canvas_lock.
void put(const canvas::rect& r) {
    const int width = r.x1 - r.x0;
    const int rows = r.y1 - r.y0;
    w.rgba.resize(static_cast<std::size_t>(width) * rows);
    for (int y = 0; y < rows; ++y) {
        const std::uint32_t* from =
            &picture.pixels[static_cast<std::size_t>(r.y0 + y) * picture.width + r.x0];
        std::uint32_t* to = &w.rgba[static_cast<std::size_t>(y) * width];
        // 0xRRGGBB to the bytes R, G, B, 255 of a little-endian word.
        for (int x = 0; x < width; ++x)
            to[x] =
                0xFF000000U | (from[x] & 0xFF) << 16 | (from[x] & 0xFF00) | (from[x] >> 16 & 0xFF);
    }
    web_put(reinterpret_cast<const std::uint8_t*>(w.rgba.data()), r.x0, r.y0, width, rows);
}

// Shows what the canvas changed since the last present (all of it where
// whole): an answer to a press is the counter and a few cells.
void present(bool whole = false) {
    shown.woken();
    shown.present_begins();
    std::lock_guard<std::mutex> hold(canvas_lock);
    const canvas::region changed = to_present(whole);
    for (int i = 0; i < changed.count; ++i) put(changed.parts[i]);
}

bool open_window(int width, int height, const std::string& title, int /*left*/, int /*top*/,
                 std::string& error) {
    w.width = width;
    w.height = height;
    w.scale120 = scale120_now();
    canvas_rescale(static_cast<double>(w.scale120) / scale_unit);
    int device_width = 0, device_height = 0;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        device_width = picture.width;
        device_height = picture.height;
    }
    if (!web_open(device_width, device_height, title.c_str())) {
        error = "cannot open the window: the browser has no 2D canvas";
        return false;
    }
    shown.live = true;
    present(true);
    return true;
}

// The game's drawing is shown as it next waits, when the page gets its turn:
// nothing on the page shows before that anyway.
bool wake() { return true; }

}  // namespace

// The browser runs it between the game's waits: no thread of its own.
const window_system window{open_window, nullptr, wake};

}  // namespace gfx::web_window

namespace gfx {

// The one window a page has.
const window_system& the_window_system() { return web_window::window; }

bool system_awaits_press(int timeout_ms) {
    web_window::present();
    web_await_press(timeout_ms);
    return true;
}

bool system_sleeps(int ms) {
    web_window::present();
    emscripten_sleep(static_cast<unsigned>(ms));
    return true;
}

// The page waits for presses itself (system_awaits_press).
bool system_sleeps_on_display() { return false; }
void system_wakes_display_sleeper() {}

}  // namespace gfx

// Called by page.js, while the game waits.
extern "C" {

// A press at device pixel (x, y) of the canvas, of the kind the browser
// tells it is (its second click of a double-click or not), at time_ms on
// the page's clock, the one steady_clock reads.
EMSCRIPTEN_KEEPALIVE void web_press(int kind, int x, int y, double time_ms) {
    using namespace gfx::web_window;
    gfx::left_press(x, y, w.scale120, w.width, w.height,
                    static_cast<std::uint32_t>(static_cast<std::int64_t>(time_ms)), kind);
}

// The page's devicePixelRatio changed (the browser's zoom, a screen of
// another density): the picture drawn anew at it, crisp, with no printout.
EMSCRIPTEN_KEEPALIVE void web_rescale() {
    using namespace gfx::web_window;
    const int scale120 = scale120_now();
    if (scale120 == w.scale120) return;
    w.scale120 = scale120;
    gfx::canvas_rescale(static_cast<double>(scale120) / gfx::scale_unit);
    {
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        web_resize(gfx::picture.width, gfx::picture.height);
    }
    present(true);
}
}
