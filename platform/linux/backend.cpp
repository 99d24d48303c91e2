// What the two Linux windows share beside the steps every window takes: the
// choice between them, made once before any window library starts, the
// eventfd that wakes their threads, and the game thread's sleep on the
// display server's connection.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "backend.h"
#include "endings.h"
#include "internal.h"
#include "window.h"

namespace gfx {

namespace {

// Decided once, before any window library starts: X11 wherever DISPLAY is
// set (a Wayland desktop's Xwayland included), Wayland where only
// WAYLAND_DISPLAY is; SDL_VIDEODRIVER, where the player sets it, names the
// one to use, as it did when SDL opened the window on X11.
enum class backend { x11, wayland };

backend choose_backend() {
    const std::string asked = environment("SDL_VIDEODRIVER");
    if (!asked.empty()) return asked.rfind("wayland", 0) == 0 ? backend::wayland : backend::x11;
    if (environment("DISPLAY").empty() && !environment("WAYLAND_DISPLAY").empty())
        return backend::wayland;
    return backend::x11;
}

}  // namespace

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

// Both windows have a thread of their own.
bool system_awaits_press(int /*timeout_ms*/) { return false; }
bool system_sleeps(int /*ms*/) { return false; }

namespace {

// The game thread's sleep on the display server's connection: an epoll
// descriptor with the connection, edge-triggered (one wake-up for each
// message that comes, not one for as long as it is unread: the window
// thread reads it), and an eventfd to be woken by.
std::atomic<int> display_sleep_fd{-1};
wakeup display_sleeper;

enum : std::uint32_t { from_display, from_sleeper };

}  // namespace

void sleep_on_display(int connection_fd) {
    const int sleeper = display_sleeper.open() ? display_sleeper.fd() : -1;
    const int sleep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event message{};
    message.events = EPOLLIN | EPOLLET;
    message.data.u32 = from_display;
    epoll_event woken{};
    woken.events = EPOLLIN;
    woken.data.u32 = from_sleeper;
    if (sleeper < 0 || sleep < 0 || epoll_ctl(sleep, EPOLL_CTL_ADD, connection_fd, &message) != 0 ||
        epoll_ctl(sleep, EPOLL_CTL_ADD, sleeper, &woken) != 0) {
        // The game thread then waits on the press slots alone, as it can.
        if (sleeper >= 0) close(sleeper);
        if (sleep >= 0) close(sleep);
        return;
    }
    display_sleep_fd.store(sleep);
}

bool system_sleeps_on_display() {
    const int sleep = display_sleep_fd.load();
    if (sleep < 0) return false;
    epoll_event events[2];
    const int ready = epoll_wait(sleep, events, 2, -1);
    if (ready < 0 && errno != EINTR) {
        // Never seen; the press slots' condition serves from now on.
        display_sleep_fd.store(-1);
        return false;
    }
    for (int i = 0; i < ready; ++i)
        if (events[i].data.u32 == from_sleeper) display_sleeper.take();
    return true;
}

void system_wakes_display_sleeper() {
    if (display_sleep_fd.load() >= 0) display_sleeper.wake();
}

const window_system& the_window_system() {
    return choose_backend() == backend::wayland ? wayland_window::window : x11_window::window;
}

}  // namespace gfx
