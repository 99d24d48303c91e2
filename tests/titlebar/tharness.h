// A harness for the compositors that leave the window's frame to the
// window: a private headless weston, whose pictures its screenshooter
// takes (it has no input there), and a private headless GNOME mutter with a
// D-Bus session of its own, pressed through its remote-desktop interface
// (a relative pointer: it has no screenshots without GNOME Shell). The
// programs themselves run as xharness::process children; what they asked
// of the compositor is read from their WAYLAND_DEBUG log (wharness).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xharness.h"

namespace tharness {

using std::chrono::milliseconds;

// A headless weston of its own (the pixman renderer, no animations, no
// panel), its one output 800 x 600 logical pixels at a whole scale, and
// its screenshooter allowed. Failures to start throw std::runtime_error
// with weston's own output; on destruction it is stopped and its runtime
// directory removed.
class weston {
public:
    explicit weston(int scale = 1);
    ~weston();
    weston(const weston&) = delete;
    weston& operator=(const weston&) = delete;

    int scale() const { return scale_; }
    // XDG_RUNTIME_DIR and WAYLAND_DISPLAY, and no DISPLAY.
    std::vector<xharness::env_change> client_env() const;

    // The whole output at its device pixels, as 0xAARRGGBB: weston's
    // screenshots carry each pixel's unused byte as its alpha, and the
    // colour is lost where that byte is 0.
    xharness::image screenshot();

private:
    std::string runtime_dir_;
    std::string display_;
    int scale_ = 1;
    std::optional<xharness::process> weston_;
};

// A headless mutter of its own, with no X at all, its one virtual monitor
// 800 x 600 logical pixels at a whole scale, a D-Bus session bus of its own
// (which starts no service on demand) and a remote-desktop session on it
// that holds a virtual pointer. Failures throw std::runtime_error.
class mutter {
public:
    explicit mutter(int scale = 1);
    ~mutter();
    mutter(const mutter&) = delete;
    mutter& operator=(const mutter&) = delete;

    int scale() const { return scale_; }
    // XDG_RUNTIME_DIR and WAYLAND_DISPLAY, and nothing of the harness's own
    // session: no DISPLAY, no session bus.
    std::vector<xharness::env_change> client_env() const;

    // The pointer to the logical pixel (x, y) of the monitor (at any scale:
    // mutter's pointer moves in logical pixels): moved by relative steps
    // from the top-left corner, where a step far past it puts it first.
    void move_pointer(int x, int y);
    // The button (BTN_LEFT, BTN_RIGHT) pressed or let go where the pointer
    // is.
    void button(int code, bool pressed);
    // Moves the pointer to (x, y) and clicks the left button there.
    void press_left(int x, int y);

    // What mutter has written on its standard output and error so far.
    std::string log() const;

private:
    struct bus;

    void start_bus();
    void start_mutter(int scale);
    void set_scale(int scale);
    void start_pointer();

    std::string runtime_dir_;
    std::string display_;
    std::string bus_address_;
    std::string log_path_;
    std::string session_;  // the remote-desktop session's object path
    int scale_ = 1;
    int x_ = 0, y_ = 0;  // where the pointer is, in logical pixels
    std::optional<xharness::process> bus_daemon_;
    std::optional<xharness::process> mutter_;
    std::unique_ptr<bus> bus_;
};

}  // namespace tharness
