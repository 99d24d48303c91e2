// The real window's entry points: initwindow starts the endings, the text
// and the canvas, then opens the window of the one backend that suits the
// desktop, both the layer's own: on Xlib for X11 (Xwayland included), on
// libwayland-client for Wayland.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "endings.h"
#include "graphics.h"
#include "internal.h"
#include "window.h"

namespace gfx {

namespace {

// Decided once, before any window library starts: X11 wherever DISPLAY is
// set (a Wayland desktop's Xwayland included), Wayland where only
// WAYLAND_DISPLAY is; SDL_VIDEODRIVER, where the player sets it, names the
// one to use, as it did when SDL opened the window on X11.
enum class backend { x11, wayland };
backend chosen = backend::x11;

backend choose_backend() {
    const std::string asked = environment("SDL_VIDEODRIVER");
    if (!asked.empty()) return asked.rfind("wayland", 0) == 0 ? backend::wayland : backend::x11;
    if (environment("DISPLAY").empty() && !environment("WAYLAND_DISPLAY").empty())
        return backend::wayland;
    return backend::x11;
}

redraws& chosen_window() {
    return chosen == backend::wayland ? wayland_window::shown : x11_window::shown;
}

}  // namespace

void redraws::canvas_changed() {
    if (!live) return;
    dirty = true;
    if (!answering) request();
}

void redraws::wait_begins() {
    // The end of a piece of the game's work, its answer to a press above
    // all: whatever it drew is shown now.
    if (live && dirty) request();
}

void redraws::request() {
    if (pending_.exchange(true)) return;
    if (!wake_()) pending_ = false;
}

bool wakeup::open() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_ >= 0;
}

bool wakeup::wake() const {
    const std::uint64_t one = 1;
    return write(fd_, &one, sizeof one) == sizeof one;
}

void wakeup::take() const {
    std::uint64_t count = 0;
    while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void opening::finished(const std::string& error) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        error_ = error;
        finished_ = true;
    }
    done_.notify_all();
}

std::string opening::wait() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return finished_; });
    return error_;
}

std::string open_on_own_thread(opening& opened, std::function<void()> window_thread) {
    const std::string error = start_thread(std::move(window_thread));
    if (!error.empty()) return "cannot start the window's thread: " + error;
    return opened.wait();
}

void left_press(redraws& shown, int x, int y, int scale120, int width, int height,
                std::uint32_t time_ms) {
    if (x < 0 || y < 0 || x >= device_of(width, scale120) || y >= device_of(height, scale120))
        return;
    shown.press_handed();
    press_arrived(logical_of(x, scale120), logical_of(y, scale120), time_ms);
}

canvas::region to_present(bool whole) {
    if (!whole) return take_damage();
    take_damage();
    canvas::region all;
    all.add(canvas::rect{0, 0, picture.width, picture.height});
    return all;
}

void canvas_changed() { chosen_window().canvas_changed(); }

void wait_begins() {
    chosen_window().wait_begins();
    game_pauses();
}

void wait_ends() { game_resumes(); }

int idle_ask_wait_ms() { return -1; }

}  // namespace gfx

int initwindow(int width, int height, const char* title, int left, int top, bool /*dbflag*/,
               bool /*closeflag*/) {
    gfx::endings_start();
    // Short of address space, fontconfig was seen to crash in its matching
    // (an allocation that failed and that it does not check) rather than
    // fail. It and FreeType need some 500 KiB here to find and open the
    // face; the window's thread needs room for a whole stack (8 MiB here)
    // after them. Where that room is missing before the text is opened, the
    // game could not play anyway: it ends now, before any library runs short.
    std::string error = gfx::room_for_a_thread();
    if (!error.empty()) gfx::fail("cannot start the window's thread: " + error);
    if (!gfx::text_open(error)) gfx::fail(error);
    gfx::canvas_open(width, height);

    const std::string caption = title ? title : "";
    gfx::chosen = gfx::choose_backend();
    error = gfx::chosen == gfx::backend::wayland
                ? gfx::wayland_window::open(width, height, caption)
                : gfx::x11_window::open(width, height, caption, left, top);
    if (!error.empty()) gfx::fail(error);
    gfx::game_runs();
    return 0;
}

void delay(int ms) {
    gfx::game_busy();
    gfx::wait_begins();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    gfx::wait_ends();
}
