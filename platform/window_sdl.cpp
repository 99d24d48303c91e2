// The real window: an SDL2 window with a software surface, created and run
// by a thread of the layer's own that sleeps in SDL_WaitEvent until the
// canvas changes (after a press: until the game has drawn its answer), the
// window needs repainting, a press arrives or the window is closed. Every
// way the program can end (the close box, the display lost, a signal) ends
// it between two pieces of the game's work.
#include <SDL.h>
#include <X11/Xlib.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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
    if (!surface) return;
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

// Xlib's own handler would print its line and call exit on whichever thread
// noticed, running the static destructors under the game.
[[noreturn]] int lost_display(Display* display) {
    stop_the_game();
    std::fprintf(stderr, "pexalin: lost the connection to display %s\n", DisplayString(display));
    std::fflush(stderr);
    _exit(1);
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

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "pexalin: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(1);
}

// The start of the message for a window that cannot be opened: SDL's own
// text says only that the video driver failed, not on which display.
std::string where() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
        return std::string("cannot open the window on display ") + display + ": ";
    if (!std::getenv("WAYLAND_DISPLAY"))
        return "cannot open the window: no display (DISPLAY is not set): ";
    return "cannot open the window: ";
}

bool open_window(int width, int height, const char* title, int left, int top) {
    // A plain software surface: no GPU, works on any X server, and far less
    // memory than the texture-backed window surface.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // SDL would turn Ctrl+C and kill into a quit; the layer ends the
    // program for them itself (signal_thread).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // SDL drops a press that comes within a few milliseconds of the window
    // taking focus, which is every click that focuses the window under a
    // click-to-focus window manager: the player's first press would be lost.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Without a Wayland compositor, ask X11 alone, so that a missing display
    // is reported as such and not by the Wayland client library's own line.
    if (!std::getenv("WAYLAND_DISPLAY")) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    // Process-wide, in the one Xlib that SDL loads too.
    XSetIOErrorHandler(lost_display);

    // The game reads no typed text, so it needs no compose table. The X
    // input method that SDL opens at start would otherwise parse the
    // locale's whole Compose file: some 5,700 lines in a UTF-8 locale, which
    // cost about 15 ms of start-up and 470 KB here. Only this thread runs
    // while the window opens, so the environment is its own to change.
    const char* user_setting = std::getenv("XCOMPOSEFILE");
    const bool user_set = user_setting != nullptr;
    const std::string user_compose_file = user_set ? user_setting : "";
    setenv("XCOMPOSEFILE", "/dev/null", 1);
    bool opened = SDL_Init(SDL_INIT_VIDEO) == 0;
    if (opened) {
        window = SDL_CreateWindow(title, left, top, width, height, SDL_WINDOW_SHOWN);
        opened = window != nullptr;
    }
    if (user_set)
        setenv("XCOMPOSEFILE", user_compose_file.c_str(), 1);
    else
        unsetenv("XCOMPOSEFILE");
    if (!opened) {
        start_error = where() + SDL_GetError();
        SDL_Quit();
        return false;
    }
    redraw_event = SDL_RegisterEvents(1);
    live = true;
    present(true);
    return true;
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
            answering = true;
            gfx::press_arrived(event.button.x, event.button.y, event.button.timestamp);
        }
    }
    // SDL_WaitEvent fails only when the video system is gone.
    close_now();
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

int initwindow(int width, int height, const char* title, int left, int top, bool /*dbflag*/,
               bool /*closeflag*/) {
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
