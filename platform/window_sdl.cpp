// The real window: an SDL2 window on X11 or Wayland, created and run by a
// thread of the layer's own that sleeps in SDL_WaitEvent until the canvas
// changes (after a press: until the game has drawn its answer), the window
// needs repainting, a press arrives or the window is closed. Every way the
// program can end (the close box, the display or the window lost, a signal)
// ends it between two pieces of the game's work. Where the two drivers
// differ, choose_driver decides which one runs and small functions named
// for the difference hold the rest.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client-core.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "graphics.h"
#include "internal.h"

namespace {

SDL_Window* window = nullptr;
Uint32 redraw_event = 0;
// Set once the window thread takes canvas changes; before that a change
// only marks the canvas, which the first picture shows anyway.
std::atomic<bool> live{false};
// True while a redraw event is on its way, so that many drawing calls in a
// row wake the window thread once.
std::atomic<bool> redraw_pending{false};
// Set by each drawing call, cleared as a present starts: the window shows
// less than the canvas holds.
std::atomic<bool> dirty{false};
// Set by the window thread as it hands the game a press, cleared by the
// next present. Meanwhile drawing wakes no one: the game's answer to the
// press is shown in one piece when the game next waits in the layer, or
// answer_wait_ms after the press at the latest. Waking the window thread at
// the answer's first drawing call would make the game pay for that wake-up
// (an X round trip through the server) and then wait for the canvas while
// it is copied, in the middle of its answer.
std::atomic<bool> answering{false};
constexpr int answer_wait_ms = 10;

// The game thread holds run_lock except while it waits inside the layer;
// every ending takes it, so the process never ends halfway through the
// game's work (a printout of the board above all).
std::timed_mutex run_lock;
// The game's work between two waits takes microseconds; a game still busy
// after this long is stuck, most likely writing to a pipe nobody reads, and
// must not keep the program from ending.
constexpr std::chrono::seconds close_patience{2};
bool game_holds_run_lock = false;  // touched by the game thread only
// Set by initwindow before the layer starts any thread.
std::thread::id game_thread;
// Taken by the first ending; any later one leaves the end to it.
std::atomic<bool> ending{false};

// What ends the program from outside: a logout, Ctrl+C in its terminal, kill.
constexpr std::array ending_signals{SIGTERM, SIGINT, SIGHUP};

std::mutex start_lock;
std::condition_variable start_done;
bool started = false;
std::string start_error;

// Brings the game to a stop between two pieces of its work, for the caller
// to end the process: standard output then holds whole printouts only. The
// first ending to come goes ahead; any other waits for ever, for the first
// ends the process.
void stop_the_game() {
    const bool on_game_thread = std::this_thread::get_id() == game_thread;
    if (ending.exchange(true)) {
        if (on_game_thread && game_holds_run_lock) run_lock.unlock();
        for (;;) pause();
    }
    // The game thread itself comes here only from its wake-ups of the
    // window thread (the display lost under them), made from a drawing call
    // or as a wait begins: never inside a printout, and holding run_lock.
    const bool stopped =
        (on_game_thread && game_holds_run_lock) || run_lock.try_lock_for(close_patience);
    // A stuck game is left as it is: flushing would block on the same full
    // pipe.
    if (stopped) {
        std::cout.flush();
        std::fflush(stdout);
    }
}

[[noreturn]] void close_now() {
    stop_the_game();
    _exit(0);
}

// Ends the program for a fault of the window's, with one line on standard
// error.
[[noreturn]] void fail(const std::string& what) {
    stop_the_game();
    std::fprintf(stderr, "pexalin: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(1);
}

// The surface the last present drew on; SDL makes a new one when the
// window's size changes, and that one starts blank.
SDL_Surface* presented_surface = nullptr;

// Shows the canvas: only what was drawn since the last present, unless the
// window needs all of it (exposed, shown again, a new surface). An answer to
// a press changes the counter and a few cells, a small part of the window:
// copying and sending just that part brings it to the screen sooner.
void present(bool whole = false) {
    answering = false;
    dirty = false;  // before the copy: drawing from here on shows next time
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    // SDL makes a new surface after a resize, and it may fail to: the game
    // must not play on in a window that shows nothing.
    if (!surface) fail(std::string("lost the window's surface: ") + SDL_GetError());
    whole = whole || surface != presented_surface;
    presented_surface = surface;
    SDL_Rect area{};
    {
        std::lock_guard<std::mutex> hold(gfx::canvas_lock);
        const gfx::canvas& c = gfx::picture;
        gfx::canvas::rect d = gfx::take_damage();
        if (whole)
            d = gfx::canvas::rect{0, 0, std::min(c.width, surface->w),
                                  std::min(c.height, surface->h)};
        d.x1 = std::min(d.x1, surface->w);
        d.y1 = std::min(d.y1, surface->h);
        if (d.x1 <= d.x0 || d.y1 <= d.y0) return;
        area = SDL_Rect{d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0};
        const std::uint32_t* from = &c.pixels[static_cast<std::size_t>(d.y0) * c.width + d.x0];
        auto* to = static_cast<std::uint8_t*>(surface->pixels) +
                   static_cast<std::ptrdiff_t>(d.y0) * surface->pitch +
                   static_cast<std::ptrdiff_t>(d.x0) * surface->format->BytesPerPixel;
        SDL_ConvertPixels(area.w, area.h, SDL_PIXELFORMAT_RGB888, from, c.width * 4,
                          surface->format->format, to, surface->pitch);
    }
    SDL_UpdateWindowSurfaceRects(window, &area, 1);
}

// Wakes the window thread to present, unless a redraw is already on its way.
void request_redraw() {
    if (redraw_pending.exchange(true)) return;
    SDL_Event event{};
    event.type = redraw_event;
    if (SDL_PushEvent(&event) != 1) redraw_pending = false;
}

void restore_default_action(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
}

bool ignored_from_start(int signal_number) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// Ends the process, once the game is stopped, by the signal that came, so
// that the shell and the parent see what ended it.
void signal_thread(sigset_t awaited) {
    int received = 0;
    while (sigwait(&awaited, &received) != 0) {
    }
    stop_the_game();
    restore_default_action(received);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, received);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(received);
    _exit(128 + received);
}

// A write to a connection whose other end is gone raises SIGPIPE in the
// thread that wrote. Where the X server has gone (a race with its end that
// the window and game threads both can lose), the write must fail instead,
// so that Xlib sees the display lost and lost_display ends the program.
// Where the reader of standard output has gone, the program ends by
// SIGPIPE as it always did.
void broken_pipe(int) {
    const int saved_errno = errno;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP))) {
        restore_default_action(SIGPIPE);
        raise(SIGPIPE);
    }
    errno = saved_errno;
}

// Must run before the layer starts any thread: the ending signals stay
// blocked in every thread started after (SDL's own too) and come to
// signal_thread alone. A signal ignored from the start, as nohup leaves a
// hangup, stays ignored. Until this runs the signals keep their default
// action, which ends a program that has printed nothing yet.
void take_over_signals() {
    if (!ignored_from_start(SIGPIPE)) {
        struct sigaction on_broken_pipe {};
        on_broken_pipe.sa_handler = broken_pipe;
        sigemptyset(&on_broken_pipe.sa_mask);
        on_broken_pipe.sa_flags = SA_RESTART;
        sigaction(SIGPIPE, &on_broken_pipe, nullptr);
    }
    sigset_t awaited;
    sigemptyset(&awaited);
    for (int s : ending_signals)
        if (!ignored_from_start(s)) sigaddset(&awaited, s);
    if (pthread_sigmask(SIG_BLOCK, &awaited, nullptr) != 0) return;
    std::thread(signal_thread, awaited).detach();
}

// Which of SDL's video drivers runs the window, decided once, before SDL
// starts: X11 wherever DISPLAY is set (a Wayland desktop's Xwayland
// included), Wayland where only WAYLAND_DISPLAY is; SDL_VIDEODRIVER, where
// the player sets it, names the driver to ask for first.
enum class driver { x11, wayland };
driver chosen = driver::x11;

// The variable's value; empty where it is not set.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

driver choose_driver() {
    const std::string asked = environment("SDL_VIDEODRIVER");
    if (!asked.empty()) return asked.rfind("wayland", 0) == 0 ? driver::wayland : driver::x11;
    if (environment("DISPLAY").empty() && !environment("WAYLAND_DISPLAY").empty())
        return driver::wayland;
    return driver::x11;
}

std::string wayland_display_name() {
    const std::string name = environment("WAYLAND_DISPLAY");
    return name.empty() ? "wayland-0" : name;
}

// The start of the message for a window that cannot be opened: SDL's own
// text says only that the video driver failed, not on which display.
std::string where() {
    if (chosen == driver::wayland)
        return "cannot open the window on the Wayland display " + wayland_display_name() + ": ";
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

// The Wayland display, to tell a compositor gone from a close.
wl_display* wayland_display = nullptr;

// SDL reports a quit both when the compositor closes the window's
// connection and when it goes away; only the latter leaves an error on the
// display. Under X, Xlib's handler reports a lost display before SDL can.
bool display_lost() {
    return wayland_display != nullptr && wl_display_get_error(wayland_display) != 0;
}

[[noreturn]] void lost_compositor() {
    fail("lost the connection to the Wayland display " + wayland_display_name());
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

// Before SDL starts on X11. The game reads no typed text, so it needs no
// compose table. The X input method that SDL opens at start would otherwise
// parse the locale's whole Compose file: some 5,700 lines in a UTF-8 locale,
// which cost about 15 ms of start-up and 470 KB here. Only this thread runs
// while the window opens, so the environment is its own to change; the
// player's own setting comes back once the window is open.
class without_compose_table {
public:
    explicit without_compose_table(bool on_x11)
        : active_(on_x11),
          user_set_(std::getenv("XCOMPOSEFILE") != nullptr),
          user_file_(environment("XCOMPOSEFILE")) {
        if (active_) setenv("XCOMPOSEFILE", "/dev/null", 1);
    }
    ~without_compose_table() {
        if (!active_) return;
        if (user_set_)
            setenv("XCOMPOSEFILE", user_file_.c_str(), 1);
        else
            unsetenv("XCOMPOSEFILE");
    }
    without_compose_table(const without_compose_table&) = delete;
    without_compose_table& operator=(const without_compose_table&) = delete;

private:
    // Only Xlib may have it: the keyboard library of SDL's Wayland driver
    // reads the same variable, and complains of /dev/null.
    bool active_;
    bool user_set_;
    std::string user_file_;
};

// Before SDL starts on Wayland: the compositor matches a window to its
// desktop entry, for the task list's icon and name, by the app id.
void name_the_app() { setenv("SDL_VIDEO_WAYLAND_WMCLASS", PEXALIN_APP_ID, 0); }

// What the layer asks of SDL's video, at each of its starts: SDL_Quit
// forgets every hint.
void give_hints(bool plain_surface) {
    // SDL would turn Ctrl+C and kill into a quit; the layer ends the
    // program for them itself (signal_thread).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // SDL drops a press that comes within a few milliseconds of the window
    // taking focus, which is every click that focuses the window under a
    // click-to-focus window manager: the player's first press would be lost.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Asked for by name, so that a missing display is reported as such and
    // not by the other driver's client library with a line of its own.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, chosen == driver::wayland ? "wayland" : "x11");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, plain_surface ? "0" : "1");
    // Where there is no GPU, Mesa draws the texture-backed surface in
    // software, and starts a worker thread a processor for it at the
    // renderer's start (30 more threads here, and 400 KB more private
    // memory). A picture of 390 x 250 needs none of them: drawn on the
    // thread that presents, it starts no sooner or later. A player's own
    // setting stands.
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
// (SDL's "framebuffer acceleration"). SDL's Wayland driver has none, nor
// has its X11 driver on a screen 30 bits deep: there the texture-backed one
// serves. SDL reads the hint once per start of its video, hence a second
// start where the first gave no surface.
bool open_surfaced_window(int width, int height, const char* title, int left, int top) {
    const bool plain = chosen == driver::x11;
    created result = create_window(width, height, title, left, top, plain);
    if (plain && result == created::no_surface)
        result = create_window(width, height, title, left, top, false);
    return result == created::window;
}

bool open_window(int width, int height, const char* title, int left, int top) {
    chosen = choose_driver();
    // Process-wide, in the one Xlib that SDL loads too.
    XSetIOErrorHandler(lost_display);
    XSetErrorHandler(x_request_failed);

    // The Wayland client library would say so with a line of its own.
    if (chosen == driver::wayland && wayland_display_name().front() != '/' &&
        environment("XDG_RUNTIME_DIR").empty()) {
        start_error = where() + "XDG_RUNTIME_DIR is not set";
        return false;
    }
    const without_compose_table no_compose(chosen == driver::x11);
    if (chosen == driver::wayland) name_the_app();
    if (!open_surfaced_window(width, height, title, left, top)) return false;

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    const bool known = SDL_GetWindowWMInfo(window, &info) == SDL_TRUE;
    if (known && info.subsystem == SDL_SYSWM_X11) {
        x_window = info.info.x11.window;
        set_frame(info.info.x11.display, info.info.x11.window);
    }
    SDL_ShowWindow(window);
    if (known && info.subsystem == SDL_SYSWM_WAYLAND) {
        wayland_display = info.info.wl.display;
        // A compositor that tiles windows floats one whose least and
        // greatest sizes are equal when it first shows. SDL sends none for a
        // window of fixed size, and those it sends before the window is
        // shown never reach the compositor.
        SDL_SetWindowMinimumSize(window, width, height);
        SDL_SetWindowMaximumSize(window, width, height);
    }
    redraw_event = SDL_RegisterEvents(1);
    live = true;
    present(true);
    return true;
}

// A tiling compositor may still give the window more room than the drawing
// area: a press there is none of the game's.
bool on_drawing_area(const SDL_MouseButtonEvent& press, int width, int height) {
    return press.x >= 0 && press.y >= 0 && press.x < width && press.y < height;
}

[[noreturn]] void quit() {
    if (display_lost()) lost_compositor();
    close_now();
}

void window_thread(int width, int height, const std::string& title, int left, int top) {
    const bool ok = open_window(width, height, title.c_str(), left, top);
    {
        std::lock_guard<std::mutex> hold(start_lock);
        started = true;
    }
    start_done.notify_all();
    if (!ok) return;

    SDL_Event event;
    for (;;) {
        if (answering) {
            if (!SDL_WaitEventTimeout(&event, answer_wait_ms)) {
                // The game is slow to answer or is not waiting for presses:
                // show what it has drawn so far. (A failure of the video
                // system comes here too, and SDL_WaitEvent reports it next.)
                answering = false;
                if (dirty) present();
                continue;
            }
        } else if (!SDL_WaitEvent(&event)) {
            break;
        }
        if (event.type == redraw_event) {
            redraw_pending = false;
            present();
        } else if (event.type == SDL_QUIT) {
            quit();
        } else if (event.type == SDL_WINDOWEVENT) {
            switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                quit();
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                present(true);
                break;
            default:
                break;
            }
        } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT &&
                   on_drawing_area(event.button, width, height)) {
            answering = true;
            gfx::press_arrived(event.button.x, event.button.y, event.button.timestamp);
        }
    }
    // SDL_WaitEvent fails only when the video system is gone.
    quit();
}

}  // namespace

namespace gfx {

void canvas_changed() {
    if (!live) return;
    dirty = true;
    if (!answering) request_redraw();
}

void wait_begins() {
    // The end of a piece of the game's work, its answer to a press above
    // all: whatever it drew is shown now.
    if (live && dirty) request_redraw();
    if (game_holds_run_lock) run_lock.unlock();
}

void wait_ends() {
    if (game_holds_run_lock) run_lock.lock();
}

}  // namespace gfx

namespace {

// A launcher or a script may start the program with standard input, output
// or error closed. The layer's first files and connections (the font file,
// the X connections) would then take their numbers, and the printouts would
// go into them. /dev/null in each one's place makes a printout go nowhere,
// harmlessly, and the game plays on.
void keep_standard_streams_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

}  // namespace

int initwindow(int width, int height, const char* title, int left, int top, bool /*dbflag*/,
               bool /*closeflag*/) {
    // Before anything opens a file: the lowest free number is the first
    // missing stream's.
    keep_standard_streams_open();
    game_thread = std::this_thread::get_id();
    // One malloc heap for every thread, set before the layer starts any.
    // The window thread would otherwise get a heap of its own for what SDL
    // and Xlib allocate as the window opens (some 280 KB here), beside the
    // main heap with the room fontconfig gave back; a few threads that
    // rarely allocate lose nothing by sharing one.
    mallopt(M_ARENA_MAX, 1);
    take_over_signals();
    std::string error;
    if (!gfx::text_open(error)) fail(error);
    gfx::canvas_open(width, height);

    std::thread(window_thread, width, height, std::string(title ? title : ""), left, top).detach();
    std::unique_lock<std::mutex> hold(start_lock);
    start_done.wait(hold, [] { return started; });
    if (!start_error.empty()) fail(start_error);
    run_lock.lock();
    game_holds_run_lock = true;
    return 0;
}

void delay(int ms) {
    gfx::wait_begins();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    gfx::wait_ends();
}
