// What the two Linux windows share beside the steps every window takes: the
// choice between them, made once before any window library starts, and the
// eventfd that wakes their threads.
#include <sys/eventfd.h>
#include <unistd.h>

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

const window_system& the_window_system() {
    return choose_backend() == backend::wayland ? wayland_window::window : x11_window::window;
}

}  // namespace gfx
