// A harness for driving a program's real X window from a test or a
// benchmark: a private Xvfb, the program as a child with piped output, and
// Xlib/XTest calls to find, read, screenshot, press and close its window.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace xharness {

using std::chrono::milliseconds;

// A private Xvfb on the first free display, started with -displayfd so no
// display number is guessed, and with any further options given (such as
// "-extension" "MIT-SHM", to start it without that extension). Stopped, and
// waited for, on destruction.
// Failures to start throw std::runtime_error with Xvfb's own output.
// X errors on the harness's connection are ignored rather than fatal (a
// window may vanish while it is looked at); its calls check their results.
class server {
public:
    explicit server(const std::string& screen = "640x480x24",
                    const std::vector<std::string>& options = {});
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    // The harness's own connection to the server, open until the server
    // ends.
    Display* connection() const { return connection_; }

    // Ends the server now (SIGTERM, as at the end of a session), and waits
    // for it: every client's connection ends with it. The harness's own is
    // closed first, so that the harness goes on.
    void kill();

private:
    pid_t pid_ = -1;
    std::string display_;
    Display* connection_ = nullptr;
};

// A change to the child's environment: set name to *value, or unset it.
struct env_change {
    std::string name;
    std::optional<std::string> value;
};

// A program run as a child: standard input /dev/null, standard output and
// error on pipes (both drained whenever the harness reads or waits, so the
// child never blocks on a full pipe), every signal at its default action and
// none blocked, whatever the harness itself was given. Any of descriptors 0,
// 1 and 2 named in closed_streams it starts with closed instead, as a
// program started by a careless parent does; a closed output reads as ended.
// The child dies with the harness's thread, and is killed and reaped on
// destruction.
class process {
public:
    process(const std::vector<std::string>& argv, const std::vector<env_change>& env = {},
            const std::vector<int>& closed_streams = {});
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output without its newline; nullopt when
    // none comes within timeout or the output has ended.
    std::optional<std::string> read_line(milliseconds timeout);

    // Waits for the child to end: its exit status, or 128 + the signal
    // number that killed it; nullopt if it still runs after timeout.
    std::optional<int> wait(milliseconds timeout);

    // What the child wrote that read_line has not taken, and all of its
    // standard error; complete once wait has returned a status, or kill
    // has run.
    const std::string& pending_stdout() const { return out_buffer_; }
    const std::string& stderr_text() const { return err_buffer_; }

    // SIGKILL and reap; nothing if already ended.
    void kill();

private:
    // Reads whatever is ready on the pipes, waiting at most timeout for
    // something to arrive; false once both pipes have ended.
    bool pump(milliseconds timeout);
    void drain();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffer_;
    std::string err_buffer_;
    std::optional<int> status_;
};

// Runs argv to its end, at most timeout: its standard output, or throws
// with its status and standard error.
std::string run_to_end(const std::vector<std::string>& argv, const std::vector<env_change>& env,
                       milliseconds timeout);

// base, the game's environment under test, without the second-long pause
// that ThreadSanitizer otherwise takes before a process may end; then more,
// which replaces what it names.
std::vector<env_change> game_environment(std::vector<env_change> base,
                                         const std::vector<env_change>& more = {});

// Polls condition until it holds or timeout passes; the last answer.
bool wait_until(const std::function<bool()>& condition, milliseconds timeout);

// A display name on which no X server runs, for testing what a program
// does without one.
std::string unused_display();

// The viewable top-level window whose _NET_WM_PID is pid, or whose caption
// is name; waits up to timeout for it to appear. None (0) when none does.
Window find_window(Display* x, pid_t pid, milliseconds timeout);
Window find_window(Display* x, const std::string& name, milliseconds timeout);

// The window's caption: _NET_WM_NAME (UTF-8) where set, else WM_NAME.
std::string caption(Display* x, Window w);

// The items of a window's property of 32-bit format, whatever its type,
// all of them however many; empty where the window has no such property.
std::vector<long> long_property(Display* x, Window w, const std::string& name);

// The names of the atoms in a window's property of atoms (such as
// _NET_WM_ALLOWED_ACTIONS).
std::vector<std::string> atom_names(Display* x, Window w, const std::string& name);

struct rect {
    int x = 0;  // of the top-left corner, on the root window
    int y = 0;
    int width = 0;
    int height = 0;
};
rect geometry(Display* x, Window w);

// WM_NORMAL_HINTS min and max size; 0 where the window gives none.
struct size_limits {
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
};
size_limits size_hints(Display* x, Window w);

// The window's pixels as 0xRRGGBB, row by row: through the visual's masks
// where its pixels hold their colours, through the window's colormap where
// they name its cells (8 bits deep and fewer).
struct image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int px, int py) const {
        return pixels[static_cast<std::size_t>(py) * width + px];
    }
};
image screenshot(Display* x, Window w);

// Moves the pointer to window pixel (px, py) and clicks the left button
// there, through XTest, as a person would.
void press_left(Display* x, Window w, int px, int py);

// Asks the window to close as a window manager does: a WM_PROTOCOLS
// client message carrying WM_DELETE_WINDOW.
void close_window(Display* x, Window w);

// Asks the window manager to close the window, as a taskbar or a pager
// does: a _NET_CLOSE_WINDOW message to the root window, which the manager
// turns into its own close (WM_DELETE_WINDOW where the window takes it).
void close_through_manager(Display* x, Window w);

// Destroys the window from the harness's connection, as another program
// (xdotool windowclose) can: its owner is not asked.
void destroy_window(Display* x, Window w);

}  // namespace xharness
