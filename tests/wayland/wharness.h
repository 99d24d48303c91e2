// A harness for driving a program's window under a real Wayland compositor:
// a private headless sway, a pointer on its seat through wayvnc, screenshots
// through grim, and sway's own view of its windows. The programs themselves
// run as xharness::process children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xharness.h"

namespace wharness {

using std::chrono::milliseconds;

// A window as sway holds it in its tree.
struct view {
    std::string app_id;
    std::string title;
    std::string type;  // "con" when tiled, "floating_con" when floating
    // Where the window's surface lies on the output, in logical pixels, at
    // the size the program gave it (its geometry): the drawing's pixel
    // (0, 0) is at (x, y).
    xharness::rect surface;
    // The size sway gives the window's content.
    int content_width = 0;
    int content_height = 0;
};

// A headless sway of its own: no GPU, no input devices, no Xwayland, and a
// runtime directory of its own (mode 0700). sway will not run as root, so
// when the harness is root it runs as nobody; otherwise as the harness's
// user. wayvnc runs beside it, as the same user, and gives the seat (seat0)
// the pointer (and a keyboard) that presses go through; another seat gets
// a wayvnc of its own. Failures to start
// throw std::runtime_error with the programs' own output. Everything is
// stopped, and the runtime directory removed, on destruction.
//
// Its one output is 800 x 600 logical pixels at any scale: at scale s it
// has 800s x 600s device pixels. sway's tree (find_view) speaks in logical
// pixels; grim's pictures and wayvnc's pointer in device pixels.
class compositor {
public:
    // An output at scale from the start, before any client connects: a
    // window's first picture is already at that scale.
    explicit compositor(int scale = 1);
    ~compositor();
    compositor(const compositor&) = delete;
    compositor& operator=(const compositor&) = delete;

    // The socket's name in the runtime directory ("wayland-1"), for
    // WAYLAND_DISPLAY.
    const std::string& display() const { return display_; }
    const std::string& runtime_dir() const { return runtime_dir_; }

    // What a client needs in its environment to open its window here and
    // nowhere else: XDG_RUNTIME_DIR and WAYLAND_DISPLAY, and no DISPLAY.
    std::vector<xharness::env_change> client_env() const;

    // The mapped window of process pid, if sway has one.
    std::optional<view> find_view(pid_t pid);
    // The same, waiting up to timeout for it to appear.
    std::optional<view> wait_view(pid_t pid, milliseconds timeout);

    // swaymsg with these arguments against this sway: its standard output.
    // Throws when swaymsg fails.
    std::string swaymsg(const std::vector<std::string>& args);

    // Gives the output scale s (1, 2, ...) while it runs, its device
    // pixels growing with it so that it keeps 800 x 600 logical ones.
    // Clients hear of it in their own time; sway may move their windows,
    // so find them again.
    void set_scale(int s);
    int scale() const { return scale_; }
    // A rect of sway's tree (logical pixels) in device pixels: where on
    // grim's pictures and under wayvnc's pointer it lies.
    xharness::rect device_pixels(const xharness::rect& logical) const;

    // The output's pixels in area (logical pixels, as find_view gives) as
    // 0xRRGGBB, at the output's device pixels: scale() pixels a logical
    // pixel each way. Taken by grim once every seat's pointer is moved out
    // of the way (grim shows the cursors).
    xharness::image screenshot(const xharness::rect& area);
    // The same with the pointers where they are, their cursors in the
    // picture.
    xharness::image screenshot_with_pointers(const xharness::rect& area);

    // A seat named name beside seat0, with a pointer of its own: clients
    // are offered a new wl_seat, and seat0 keeps the first pointer.
    void add_seat(const std::string& name);

    // Moves the seat's pointer to the output's device pixel (x, y) and
    // clicks the left button there; clicks twice, as fast as the messages
    // go, for a double-click.
    void press_left(int x, int y, const std::string& seat = "seat0");
    void double_click(int x, int y);
    // One RFB PointerEvent, sent at once: the seat's pointer at output pixel
    // (x, y) with the buttons in mask held (bit 0 the left). For a caller
    // that times what follows the press, as the benchmark does, or moves
    // the pointer.
    void pointer_event(int buttons, int x, int y, const std::string& seat = "seat0");

    // Ends sway now with signal (SIGKILL, or SIGTERM as at the end of a
    // session) and waits for it: every client's connection ends with it.
    void kill(int signal);

private:
    // A wayvnc on one seat, and the harness's RFB connection to it.
    struct pointer;

    // The command line that runs program as sway's user.
    std::vector<std::string> as_owner(const std::vector<std::string>& argv) const;
    std::vector<xharness::env_change> owner_env() const;
    void read_output();
    void start_pointer(const std::string& seat);
    pointer& pointer_of(const std::string& seat);
    void park_pointers();

    std::string runtime_dir_;
    std::string display_;
    std::string ipc_socket_;
    int scale_ = 1;
    int output_width_ = 0;  // in device pixels
    int output_height_ = 0;
    bool as_nobody_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<xharness::process> sway_;
    std::vector<std::unique_ptr<pointer>> pointers_;  // seat0's first
};

// One message of a client's protocol log (WAYLAND_DEBUG=1 on its standard
// error): "[time]  -> wl_pointer@9.set_cursor(17, wl_surface@26, 4, 4)" for
// a request it sent, the same without the arrow for an event it took.
struct message {
    bool request = false;
    std::string interface;  // "wl_pointer"
    std::uint32_t id = 0;   // 9
    std::string name;       // "set_cursor"
    // As printed: "17", "wl_surface@26", "new id wl_buffer@25", "\"seat0\"";
    // nil objects as "nil".
    std::vector<std::string> args;
};
// The messages of a log, in order; other lines are left out.
std::vector<message> protocol_log(const std::string& text);
// The object id an argument names ("wl_surface@26", "new id wl_buffer@25",
// "new id [unknown]@7"); 0 where it names none.
std::uint32_t object_id(const std::string& arg);

// Where PATH finds program; throws std::runtime_error when it is nowhere.
std::string find_program(const std::string& name);

// The file names of the libraries process pid maps whose names begin with
// one of prefixes ("libcairo").
std::vector<std::string> libraries_mapped(pid_t pid, const std::vector<std::string>& prefixes);

// What a window whose frame the compositor draws must not carry: a
// decoration library, or the drawing, text and object libraries the
// plugins of one bring.
inline const std::vector<std::string> decoration_libraries{"libdecor", "libcairo",   "libpango",
                                                           "libglib",  "libgobject", "libharfbuzz"};

}  // namespace wharness
