// The window on X11: an SDL2 window, created and run by a thread of the
// layer's own that sleeps in SDL_WaitEvent until the canvas changes (after
// a press: until the game has drawn its answer), the window needs
// repainting, a press arrives or the window is closed. X11's own ways sit
// beside it: Xlib's error handlers, the frame's Motif hints, the Compose
// table.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "endings.h"
#include "internal.h"
#include "window.h"
#include "x11_scale.h"

namespace gfx::sdl_window {

namespace {

SDL_Window* window = nullptr;
Uint32 redraw_event = 0;

bool wake() {
    SDL_Event event{};
    event.type = redraw_event;
    return SDL_PushEvent(&event) == 1;
}

// The desktop's scale in 120ths, read as the window is created: the window
// is the drawing area's size at that scale (device_of each), and a press at
// window pixel (x, y) is one at (logical_of x, logical_of y) of the drawing
// area.
int scale120 = scale_unit;

opening opened;
std::string start_error;

// The surface the last present drew on; SDL makes a new one when the
// window's size changes, and that one starts blank.
SDL_Surface* presented_surface = nullptr;

// Shows the canvas: only what was drawn since the last present, unless the
// window needs all of it (exposed, shown again, a new surface). An answer to
// a press changes the counter and a few cells, a small part of the window:
// copying and sending just those parts brings it to the screen sooner.
void present(bool whole = false) {
    shown.present_begins();  // before the copy: drawing from here on shows next time
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    // SDL makes a new surface after a resize, and it may fail to: the game
    // must not play on in a window that shows nothing.
    if (!surface) fail(std::string("lost the window's surface: ") + SDL_GetError());
    whole = whole || surface != presented_surface;
    presented_surface = surface;
    SDL_Rect areas[canvas::region::max_parts];
    int count = 0;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        const canvas& c = picture;
        const canvas::region changed = to_present(whole);
        for (int i = 0; i < changed.count; ++i) {
            canvas::rect d = changed.parts[i];
            d.x1 = std::min(d.x1, surface->w);
            d.y1 = std::min(d.y1, surface->h);
            if (d.empty()) continue;
            const SDL_Rect area{d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0};
            const std::uint32_t* from = &c.pixels[static_cast<std::size_t>(d.y0) * c.width + d.x0];
            auto* to = static_cast<std::uint8_t*>(surface->pixels) +
                       static_cast<std::ptrdiff_t>(d.y0) * surface->pitch +
                       static_cast<std::ptrdiff_t>(d.x0) * surface->format->BytesPerPixel;
            SDL_ConvertPixels(area.w, area.h, SDL_PIXELFORMAT_RGB888, from, c.width * 4,
                              surface->format->format, to, surface->pitch);
            areas[count++] = area;
        }
    }
    if (count > 0) SDL_UpdateWindowSurfaceRects(window, areas, count);
}

// The start of the message for a window that cannot be opened: SDL's own
// text says only that the video driver failed, not on which display.
std::string where() {
    const std::string display = environment("DISPLAY");
    if (!display.empty()) return "cannot open the window on display " + display + ": ";
    if (environment("WAYLAND_DISPLAY").empty())
        return "cannot open the window: no display (DISPLAY is not set): ";
    return "cannot open the window: ";
}

// Xlib's own handler would print its line and call exit on whichever thread
// noticed, running the static destructors under the game.
[[noreturn]] int lost_display(Display* display) {
    fail(std::string("lost the connection to display ") + DisplayString(display));
}

// The game's X window, once it exists, for telling its errors apart.
std::atomic<unsigned long> x_window{0};

// Xlib's default handler for a failed request prints five lines and calls
// exit on whichever thread read the error. The window's requests fail above
// all when another program has destroyed the window (a panel's "kill", a
// script): every request of SDL's on it fails from then on.
[[noreturn]] int x_request_failed(Display* display, XErrorEvent* error) {
    const bool on_the_window = error->resourceid != 0 && error->resourceid == x_window;
    if (on_the_window && (error->error_code == BadWindow || error->error_code == BadDrawable))
        fail("the window was destroyed by another program");
    std::array<char, 128> text{};
    XGetErrorText(display, error->error_code, text.data(), text.size());
    fail(std::string("the X server refused a request of the window: ") + text.data() +
         " (request " + std::to_string(error->request_code) + "." +
         std::to_string(error->minor_code) + ")");
}

// The frame of a window of fixed size: it moves, minimizes and closes,
// with a border, a title, the window menu and a minimize button, and has no
// maximize button or resize handles, which would do nothing. Window
// managers read this from the Motif hints; SDL writes its own there (every
// decoration), as the window is created, where a window manager runs.
void set_frame(Display* display, Window w) {
    // The fields given, the functions allowed, the decorations drawn; the
    // input mode and status are unused.
    constexpr unsigned long functions_given = 1UL << 0, decorations_given = 1UL << 1;
    constexpr unsigned long move = 1UL << 2, minimize = 1UL << 3, close = 1UL << 5;
    constexpr unsigned long border = 1UL << 1, title = 1UL << 3, menu = 1UL << 4,
                            minimize_button = 1UL << 5;
    const std::array<unsigned long, 5> hints{functions_given | decorations_given,
                                             move | minimize | close,
                                             border | title | menu | minimize_button, 0, 0};
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, w, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints.data()), hints.size());
}

// Before SDL starts. The game reads no typed text, so it needs no compose
// table. The X input method that SDL opens at start would otherwise parse
// the locale's whole Compose file: some 5,700 lines in a UTF-8 locale,
// which cost about 15 ms of start-up and 470 KB here. Only this thread runs
// while the window opens, so the environment is its own to change; the
// player's own setting comes back once the window is open.
class without_compose_table {
public:
    without_compose_table()
        : user_set_(std::getenv("XCOMPOSEFILE") != nullptr),
          user_file_(environment("XCOMPOSEFILE")) {
        setenv("XCOMPOSEFILE", "/dev/null", 1);
    }
    ~without_compose_table() {
        if (user_set_)
            setenv("XCOMPOSEFILE", user_file_.c_str(), 1);
        else
            unsetenv("XCOMPOSEFILE");
    }
    without_compose_table(const without_compose_table&) = delete;
    without_compose_table& operator=(const without_compose_table&) = delete;

private:
    bool user_set_;
    std::string user_file_;
};

// What the layer asks of SDL's video, at each of its starts: SDL_Quit
// forgets every hint.
void give_hints(bool plain_surface) {
    // SDL would turn Ctrl+C and kill into a quit; the layer ends the
    // program for them itself (endings.cpp).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // SDL drops a press that comes within a few milliseconds of the window
    // taking focus, which is every click that focuses the window under a
    // click-to-focus window manager: the player's first press would be lost.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Asked for by name, so that a missing display is reported as such and
    // not by another driver's client library with a line of its own.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, plain_surface ? "0" : "1");
    // Where there is no GPU, Mesa draws the texture-backed surface in
    // software, and starts a worker thread a processor for it at the
    // renderer's start. A picture of 390 x 250 needs none of them: drawn on
    // the thread that presents, it starts no sooner or later. A player's
    // own setting stands.
    if (!plain_surface) setenv("LP_NUM_THREADS", "0", 0);
}

enum class created { window, no_window, no_surface };

// Starts SDL's video and creates the window, hidden, with its surface.
// Where either cannot be had, start_error says why, and SDL's video is
// stopped again.
created create_window(int width, int height, const char* title, int left, int top,
                      bool plain_surface) {
    give_hints(plain_surface);
    if (SDL_Init(SDL_INIT_VIDEO) == 0)
        window = SDL_CreateWindow(title, left, top, width, height, SDL_WINDOW_HIDDEN);
    if (!window) {
        start_error = where() + SDL_GetError();
        SDL_Quit();
        return created::no_window;
    }
    // Drawn at the desktop's scale, not enlarged by anyone: the window's
    // size follows before its surface is made.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11)
        scale120 = x11_desktop_scale120(info.info.x11.display);
    canvas_rescale(static_cast<double>(scale120) / scale_unit);
    const int device_width = device_of(width, scale120),
              device_height = device_of(height, scale120);
    if (device_width != width || device_height != height)
        SDL_SetWindowSize(window, device_width, device_height);
    if (SDL_GetWindowSurface(window)) {
        start_error.clear();
        return created::window;
    }
    start_error = where() + "no surface to draw in: " + SDL_GetError();
    SDL_DestroyWindow(window);
    window = nullptr;
    SDL_Quit();
    return created::no_surface;
}

// A plain software surface where SDL has one, that is on X11 screens 16 and
// 24 bits deep: no GPU, and far less memory than the texture-backed surface
// (SDL's "framebuffer acceleration"). On a screen 30 bits deep SDL has
// none: there the texture-backed one serves. SDL reads the hint once per
// start of its video, hence a second start where the first gave no surface.
bool open_surfaced_window(int width, int height, const char* title, int left, int top) {
    created result = create_window(width, height, title, left, top, true);
    if (result == created::no_surface)
        result = create_window(width, height, title, left, top, false);
    return result == created::window;
}

bool open_window(int width, int height, const char* title, int left, int top) {
    // Process-wide, in the one Xlib that SDL loads too.
    XSetIOErrorHandler(lost_display);
    XSetErrorHandler(x_request_failed);

    const without_compose_table no_compose;
    if (!open_surfaced_window(width, height, title, left, top)) return false;

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
        x_window = info.info.x11.window;
        set_frame(info.info.x11.display, info.info.x11.window);
    }
    SDL_ShowWindow(window);
    redraw_event = SDL_RegisterEvents(1);
    shown.live = true;
    present(true);
    return true;
}

void window_thread(int width, int height, const std::string& title, int left, int top) {
    const bool ok = open_window(width, height, title.c_str(), left, top);
    opened.finished(ok ? "" : start_error);
    if (!ok) return;

    SDL_Event event;
    for (;;) {
        if (shown.answering) {
            if (!SDL_WaitEventTimeout(&event, answer_wait_ms)) {
                // A failure of the video system comes here too, and
                // SDL_WaitEvent reports it next.
                if (shown.answer_overdue()) present();
                continue;
            }
        } else if (!SDL_WaitEvent(&event)) {
            break;
        }
        if (event.type == redraw_event) {
            shown.woken();
            present();
        } else if (event.type == SDL_QUIT) {
            close_now();
        } else if (event.type == SDL_WINDOWEVENT) {
            switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                close_now();
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                present(true);
                break;
            default:
                break;
            }
        } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
            left_press(shown, event.button.x, event.button.y, scale120, width, height,
                       event.button.timestamp);
        }
    }
    // SDL_WaitEvent fails only when the video system is gone; under X,
    // Xlib's handler reports a lost display before SDL can.
    close_now();
}

}  // namespace

std::string open(int width, int height, const std::string& title, int left, int top) {
    return open_on_own_thread(opened, [=] { window_thread(width, height, title, left, top); });
}

redraws shown{wake};

}  // namespace gfx::sdl_window
