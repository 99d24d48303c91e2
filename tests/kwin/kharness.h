// A harness for driving a program's window under KDE's KWin: a private
// headless kwin_wayland with a D-Bus session of its own, input through its
// fake-input protocol, pictures through its ScreenShot2 D-Bus interface,
// its windows read and closed through KWin scripts, and its output's scale
// changed through KDE's output management protocol. The programs
// themselves run as xharness::process children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xharness.h"

namespace kharness {

using std::chrono::milliseconds;

// A rectangle in KWin's logical pixels, which may fall between device
// pixels at a fractional scale.
struct area {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// A window as KWin's scripts see it.
struct window {
    pid_t pid = 0;
    std::string caption;
    std::string desktop_file_name;  // the app_id under Wayland
    // The window with KWin's frame around it, and the buffer KWin shows:
    // a Wayland program's surface, or for an X window its frame's, title
    // bar included (xharness::geometry on x_connection() finds the
    // program's own part, in Xwayland's pixels).
    area frame;
    area buffer;
};

struct settings {
    // The output's size in logical pixels at its first scale: its device
    // pixels are these times the scale, and stay so when the scale changes.
    int width = 800;
    int height = 600;
    double scale = 1;
    // Xwayland beside the compositor, for X clients; xwayland_scale is
    // kwinrc's [Xwayland] Scale, at which X clients draw.
    bool xwayland = false;
    std::optional<double> xwayland_scale;
    // No decoration plugin (kwinrc's [org.kde.kdecoration2] NoPlugin):
    // KWin then draws no frames and answers the decoration protocol with
    // the client-side mode.
    bool no_frames = false;
};

// A headless kwin_wayland of its own: no GPU, no input devices, a runtime
// directory, a home, a configuration and a D-Bus session bus of its own,
// and the permission checks of its restricted interfaces off, so that the
// harness may take pictures and fake input. Debian's kwin_wayland carries a
// file capability that a process without it in its bounding set cannot
// exec, so a copy without it runs. Failures to start throw
// std::runtime_error with what KWin said. On destruction KWin, Xwayland and
// the bus are stopped and waited for, and the directory removed.
class compositor {
public:
    explicit compositor(const settings& with = {});
    ~compositor();
    compositor(const compositor&) = delete;
    compositor& operator=(const compositor&) = delete;

    // The socket's name in the runtime directory, for WAYLAND_DISPLAY.
    const std::string& display() const { return display_; }
    const std::string& runtime_dir() const { return runtime_dir_; }
    // ":N" of Xwayland, for DISPLAY; empty without it. The harness's own
    // connection to it, open until the compositor stops: with Xwayland at
    // kwinrc's scale, its pixels are the output's device pixels.
    const std::string& x_display() const { return x_display_; }
    Display* x_connection() const { return x_connection_; }

    // What a client needs in its environment to open its window here and
    // nowhere else: XDG_RUNTIME_DIR and WAYLAND_DISPLAY, DISPLAY where
    // Xwayland runs (unset where not), and nothing of the harness's own
    // session.
    std::vector<xharness::env_change> client_env() const;

    // The output's scale, and its size in device pixels (which stays) and
    // in logical ones (which follows the scale).
    double scale() const;
    int device_width() const;
    int device_height() const;

    // Gives the output scale s while it runs, through KDE's output
    // management protocol, and waits until KWin says it has it. Clients
    // hear of it in their own time; KWin may move their windows, so find
    // them again.
    void set_scale(double s);

    // The whole output as 0xRRGGBB, at its device pixels, without the
    // cursor.
    xharness::image screenshot();

    // Every window KWin manages, through a script of its own.
    std::vector<window> windows();
    // The window of process pid, if KWin has one; the same waiting up to
    // timeout for it to appear.
    std::optional<window> find_window(pid_t pid);
    std::optional<window> wait_window(pid_t pid, milliseconds timeout);
    // Asks every window of process pid to close, as its close button does.
    void close_window(pid_t pid);

    // Input through KWin's fake-input protocol, in logical pixels of the
    // whole desktop; each call returns once KWin has taken it. KWin puts
    // the pointer on the nearest whole logical pixel (so that under
    // Xwayland at 1.5 it reaches two of every three X pixels).
    void move_pointer(double x, double y);
    // Moves the pointer to (x, y) and clicks the left button there.
    void press_left(double x, double y);
    void touch_down(std::uint32_t id, double x, double y);
    void touch_motion(std::uint32_t id, double x, double y);
    void touch_up(std::uint32_t id);
    void touch_frame();

    // A token from KWin's xdg_activation_v1, for XDG_ACTIVATION_TOKEN.
    std::string activation_token();

    // Merges resources (lines as xrdb reads them) into Xwayland's
    // RESOURCE_MANAGER with xrdb. The harness keeps a connection of its
    // own open meanwhile, so that the server never resets them.
    void merge_x_resources(const std::string& resources);

    // What KWin has written on its standard output and error so far.
    std::string log() const;

private:
    struct wayland;  // the harness's own client connection
    struct bus;      // the harness's connection to the session bus

    void start_bus();
    void start_kwin(const settings& with);
    void find_x_display();
    // Runs a KWin script made of body (JavaScript that may call
    // out(text), one line of output) and waits for it to end: what it put
    // out, line by line.
    std::vector<std::string> run_script(const std::string& body);
    void stop();

    std::string runtime_dir_;
    std::string display_;
    std::string x_display_;
    std::string log_path_;
    int scripts_run_ = 0;
    std::optional<xharness::process> bus_daemon_;
    std::optional<xharness::process> kwin_;
    std::unique_ptr<bus> bus_;
    std::unique_ptr<wayland> wayland_;
    Display* x_connection_ = nullptr;  // held while Xwayland runs
};

// Where PATH finds program; throws std::runtime_error when it is nowhere.
std::string find_program(const std::string& name);

// What a program's WAYLAND_DEBUG log says it sent for the surface of its
// xdg_toplevel: the sizes of the buffers it attached, in order; the
// destinations it gave the surface's viewport; the buffer scales it set;
// and the tokens it handed xdg_activation_v1.activate.
struct surface_log {
    struct size {
        int width = 0;
        int height = 0;
        bool operator==(const size& o) const { return width == o.width && height == o.height; }
    };
    std::vector<size> attached;
    std::vector<size> viewport_destinations;
    std::vector<int> buffer_scales;
    std::vector<std::string> activation_tokens;
};
surface_log read_surface_log(const std::string& wayland_debug);

}  // namespace kharness
