// The X test harness: Xvfb and child processes on fork/exec with pipes,
// windows through Xlib, pointer presses through XTest.
#include "xharness.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace xharness {

namespace {

using clock = std::chrono::steady_clock;

// Long enough for Xvfb to start on a loaded machine.
constexpr milliseconds server_start_timeout{30000};
constexpr milliseconds server_stop_timeout{5000};
// How often wait_until asks, and how often a wait without a pidfd looks.
constexpr milliseconds poll_interval{5};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("xharness: " + what); }

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

int remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A pidfd becomes readable when its process ends, so a wait needs no
// polling loop; kernels without pidfd_open get one.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Reaps pid if it has ended within timeout; its raw wait status. Throws
// nothing: destructors use it.
std::optional<int> reap(pid_t pid, int pidfd, milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;  // not our child, or reaped
        const int left = remaining_ms(deadline);
        if (left == 0) return std::nullopt;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(std::min(poll_interval, milliseconds(left)));
        }
    }
}

int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Run in the child between fork and exec: dies with the parent's thread,
// and covers the race where the parent is already gone.
void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
}

// Windows vanish while the harness looks at them (a program ending); Xlib's
// default handler would end the test for that. Calls check their results.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

bool viewable(Display* x, Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
}

// Depth-first through the tree below root, so a window manager's frames
// around the program's window do not hide it.
Window search(Display* x, Window under, const std::function<bool(Window)>& wanted) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, under, &root_return, &parent, &children, &count)) return None;
    Window found = None;
    for (unsigned int i = count; i-- > 0 && found == None;) {  // topmost first
        if (viewable(x, children[i]) && wanted(children[i]))
            found = children[i];
        else
            found = search(x, children[i], wanted);
    }
    if (children) XFree(children);
    return found;
}

Window find(Display* x, milliseconds timeout, const std::function<bool(Window)>& wanted) {
    Window found = None;
    wait_until(
        [&] {
            found = search(x, DefaultRootWindow(x), wanted);
            return found != None;
        },
        timeout);
    return found;
}

// Scales a pixel's channel under mask to the nearest of 0..255. Rounded,
// not cut: a 10-bit channel holds an 8-bit value v as about 4v + v/64, and
// cutting 4v * 255 / 1023 would give v - 1 for most values below 128.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long top = mask >> shift;
    return static_cast<std::uint32_t>((((pixel & mask) >> shift) * 255 + top / 2) / top);
}

}  // namespace

// ---- server ----

server::server(const std::string& screen, const std::vector<std::string>& options) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) fail_errno("pipe");
    FILE* log = std::tmpfile();
    if (!log) fail_errno("tmpfile");
    const std::string fd_text = std::to_string(ready[1]);
    std::vector<const char*> argv{"Xvfb", "-displayfd",   fd_text.c_str(), "-screen",
                                  "0",    screen.c_str(), "-nolisten",     "tcp"};
    for (const std::string& option : options) argv.push_back(option.c_str());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) fail_errno("fork");
    if (pid_ == 0) {
        die_with_parent(parent);
        fcntl(ready[1], F_SETFD, 0);  // the one descriptor Xvfb keeps
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
        execvp(argv[0], const_cast<char**>(argv.data()));
        const char said[] = "cannot run Xvfb\n";
        if (write(2, said, sizeof said - 1) < 0) _exit(127);
        _exit(127);
    }
    close(ready[1]);

    // Xvfb writes the display number and a newline once it takes clients.
    std::string number;
    const auto deadline = clock::now() + server_start_timeout;
    for (;;) {
        pollfd p{ready[0], POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char c;
        if (read(ready[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(ready[0]);
    if (number.empty()) {
        ::kill(pid_, SIGKILL);
        reap(pid_, -1, server_stop_timeout);
        const std::string said = read_all(fileno(log));
        std::fclose(log);
        fail("Xvfb did not start: " + said);
    }
    std::fclose(log);
    display_ = ":" + number;

    XSetErrorHandler(ignore_x_error);
    connection_ = XOpenDisplay(display_.c_str());
    if (!connection_) {
        ::kill(pid_, SIGKILL);
        reap(pid_, -1, server_stop_timeout);
        fail("cannot connect to Xvfb on " + display_);
    }
}

server::~server() { kill(); }

void server::kill() {
    if (pid_ < 0) return;
    // Before the server goes: Xlib ends the process that finds its
    // connection broken.
    if (connection_) XCloseDisplay(connection_);
    connection_ = nullptr;
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, -1, server_stop_timeout)) {
        ::kill(pid_, SIGKILL);
        reap(pid_, -1, server_stop_timeout);
    }
    pid_ = -1;
}

// ---- process ----

process::process(const std::vector<std::string>& argv, const std::vector<env_change>& env,
                 const std::vector<int>& closed_streams) {
    if (argv.empty()) fail("no program to run");
    bool closed[3] = {};
    for (int fd : closed_streams) {
        if (fd < 0 || fd > 2) fail("only standard streams 0, 1 and 2 can start closed");
        closed[fd] = true;
    }

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const env_change& c : env) changed = changed || c.name == name;
        if (!changed) env_text.push_back(entry);
    }
    for (const env_change& c : env)
        if (c.value) env_text.push_back(c.name + "=" + *c.value);
    std::vector<char*> envp, args;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = argv;
    for (std::string& a : argv_text) args.push_back(a.data());
    args.push_back(nullptr);

    // The child never reads the test's own input.
    const int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (no_input < 0) fail_errno("/dev/null");
    int out[2], err[2], exec_failed[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(exec_failed, O_CLOEXEC) != 0)
        fail_errno("pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) fail_errno("fork");
    if (pid_ == 0) {
        die_with_parent(parent);
        // A test run in the background of a shell ignores SIGINT, and an
        // ignored signal stays ignored across exec.
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(no_input, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd = 0; fd < 3; ++fd)
            if (closed[fd]) close(fd);
        execve(args[0], args.data(), envp.data());
        const int e = errno;
        if (write(exec_failed[1], &e, sizeof e) < 0) _exit(127);
        _exit(127);
    }
    close(no_input);
    close(out[1]);
    close(err[1]);
    close(exec_failed[1]);
    int exec_errno = 0;
    const bool exec_ok = read(exec_failed[0], &exec_errno, sizeof exec_errno) <= 0;
    close(exec_failed[0]);
    out_ = out[0];
    err_ = err[0];
    if (!exec_ok) {
        kill();
        errno = exec_errno;
        fail_errno("cannot run " + argv[0]);
    }
    pidfd_ = open_pidfd(pid_);
}

process::~process() {
    kill();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void process::kill() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    status_ = status_code(reap(pid_, pidfd_, server_stop_timeout).value_or(-1));
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    drain();
}

bool process::pump(milliseconds timeout) {
    pollfd p[2];
    nfds_t n = 0;
    if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) p[n++] = {err_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(p, n, static_cast<int>(timeout.count())) <= 0) return true;
    for (nfds_t i = 0; i < n; ++i) {
        if (!p[i].revents) continue;
        char chunk[4096];
        const ssize_t got = read(p[i].fd, chunk, sizeof chunk);
        const bool is_out = p[i].fd == out_;
        if (got > 0) {
            (is_out ? out_buffer_ : err_buffer_).append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(p[i].fd);
            (is_out ? out_ : err_) = -1;
        }
    }
    return true;
}

void process::drain() {
    // The child has ended, so its pipes end too unless it left children
    // holding them; those get a bounded wait.
    const auto deadline = clock::now() + server_stop_timeout;
    while (remaining_ms(deadline) > 0 && pump(milliseconds(remaining_ms(deadline)))) {
    }
}

std::optional<std::string> process::read_line(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        const std::size_t end = out_buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = out_buffer_.substr(0, end);
            out_buffer_.erase(0, end + 1);
            return line;
        }
        if (out_ < 0 || remaining_ms(deadline) == 0) return std::nullopt;
        pump(milliseconds(remaining_ms(deadline)));
    }
}

std::optional<int> process::wait(milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status_code(status);
            if (pidfd_ >= 0) close(pidfd_);
            pidfd_ = -1;
            drain();
            return status_;
        }
        const int left = remaining_ms(deadline);
        if (left == 0) return std::nullopt;
        // Keep the pipes flowing while waiting; the pidfd ends the wait early.
        pollfd p[3];
        nfds_t n = 0;
        if (pidfd_ >= 0) p[n++] = {pidfd_, POLLIN, 0};
        if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
        if (err_ >= 0) p[n++] = {err_, POLLIN, 0};
        const int wait_ms = pidfd_ >= 0 ? left : std::min(left, int(poll_interval.count()));
        if (poll(p, n, wait_ms) > 0) pump(milliseconds(0));
    }
}

// ---- waiting and displays ----

std::string run_to_end(const std::vector<std::string>& argv, const std::vector<env_change>& env,
                       milliseconds timeout) {
    process child(argv, env);
    const std::optional<int> status = child.wait(timeout);
    if (status != 0)
        fail(
            argv[0] + " " +
            (status ? "ended with status " + std::to_string(*status) : std::string("did not end")) +
            ": " + child.stderr_text());
    return child.pending_stdout();
}

std::vector<env_change> game_environment(std::vector<env_change> base,
                                         const std::vector<env_change>& more) {
    const char* tsan = std::getenv("TSAN_OPTIONS");
    base.push_back({"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0"});
    for (const env_change& change : more) {
        base.erase(std::remove_if(base.begin(), base.end(),
                                  [&](const env_change& c) { return c.name == change.name; }),
                   base.end());
        base.push_back(change);
    }
    return base;
}

bool wait_until(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::string unused_display() {
    for (int n = 1000; n < 2000; ++n) {
        const std::string number = std::to_string(n);
        struct stat s;
        if (stat(("/tmp/.X11-unix/X" + number).c_str(), &s) == 0) continue;
        if (stat(("/tmp/.X" + number + "-lock").c_str(), &s) == 0) continue;
        std::string name = ":" + number;
        if (Display* x = XOpenDisplay(name.c_str())) {
            XCloseDisplay(x);
            continue;
        }
        return name;
    }
    fail("no unused display number");
}

// ---- windows ----

Window find_window(Display* x, pid_t pid, milliseconds timeout) {
    return find(x, timeout, [&](Window w) {
        const std::vector<long> owner = long_property(x, w, "_NET_WM_PID");
        return owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid;
    });
}

Window find_window(Display* x, const std::string& name, milliseconds timeout) {
    return find(x, timeout, [&](Window w) { return caption(x, w) == name; });
}

std::string caption(Display* x, Window w) {
    const Atom net_wm_name = XInternAtom(x, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(x, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == utf8 && format == 8) {
        text.assign(reinterpret_cast<char*>(data), count);
    } else {
        char* name = nullptr;
        if (XFetchName(x, w, &name) && name) text = name;
        if (name) XFree(name);
    }
    if (data) XFree(data);
    return text;
}

std::vector<long> long_property(Display* x, Window w, const std::string& name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> items;
    // Looking must not make the atom: a program may act on whether it
    // exists (SDL writes _MOTIF_WM_HINTS only where a window manager has
    // made it).
    const Atom property = XInternAtom(x, name.c_str(), True);
    if (property == None) return items;
    // Xlib hands 32-bit items over as longs, whatever a long's size. The
    // length asked for is in 32-bit units: a window's icons come to some
    // thousands of them, and the server sends no more than there is.
    constexpr long whole = 1L << 24;
    if (XGetWindowProperty(x, w, property, 0, whole, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
        const long* first = reinterpret_cast<const long*>(data);
        items.assign(first, first + count);
    }
    if (data) XFree(data);
    return items;
}

std::vector<std::string> atom_names(Display* x, Window w, const std::string& name) {
    std::vector<std::string> names;
    for (long atom : long_property(x, w, name)) {
        char* text = XGetAtomName(x, static_cast<Atom>(atom));
        names.emplace_back(text ? text : "");
        if (text) XFree(text);
    }
    return names;
}

rect geometry(Display* x, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, w, &a)) fail("no such window");
    rect r;
    Window child;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &r.x, &r.y, &child);
    r.width = a.width;
    r.height = a.height;
    return r;
}

size_limits size_hints(Display* x, Window w) {
    XSizeHints hints{};
    long supplied = 0;
    size_limits limits;
    if (!XGetWMNormalHints(x, w, &hints, &supplied)) return limits;
    if (hints.flags & PMinSize) {
        limits.min_width = hints.min_width;
        limits.min_height = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
        limits.max_width = hints.max_width;
        limits.max_height = hints.max_height;
    }
    return limits;
}

image screenshot(Display* x, Window w) {
    const rect r = geometry(x, w);
    XImage* shot = XGetImage(x, w, 0, 0, static_cast<unsigned>(r.width),
                             static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (!shot) fail("cannot read the window's pixels");
    image picture;
    picture.width = r.width;
    picture.height = r.height;
    picture.pixels.reserve(static_cast<std::size_t>(r.width) * r.height);
    XWindowAttributes a;
    XGetWindowAttributes(x, w, &a);
    const bool through_colormap = a.visual->c_class != TrueColor;
    std::map<unsigned long, std::uint32_t> cells;
    for (int py = 0; py < r.height; ++py) {
        for (int px = 0; px < r.width; ++px) {
            const unsigned long p = XGetPixel(shot, px, py);
            if (!through_colormap) {
                picture.pixels.push_back(channel(p, shot->red_mask) << 16 |
                                         channel(p, shot->green_mask) << 8 |
                                         channel(p, shot->blue_mask));
                continue;
            }
            auto cell = cells.find(p);
            if (cell == cells.end()) {
                XColor c{};
                c.pixel = p;
                XQueryColors(x, a.colormap, &c, 1);
                cell =
                    cells
                        .emplace(p, static_cast<std::uint32_t>((c.red >> 8) << 16 |
                                                               (c.green >> 8) << 8 | (c.blue >> 8)))
                        .first;
            }
            picture.pixels.push_back(cell->second);
        }
    }
    XDestroyImage(shot);
    return picture;
}

void press_left(Display* x, Window w, int px, int py) {
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(x, &event_base, &error_base, &major, &minor))
        fail("the X server has no XTEST extension");
    int root_x = 0, root_y = 0;
    Window child;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), px, py, &root_x, &root_y, &child);
    XTestFakeMotionEvent(x, DefaultScreen(x), root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(x, Button1, True, CurrentTime);
    XTestFakeButtonEvent(x, Button1, False, CurrentTime);
    // Sync, not just flush: the press has reached the server on return.
    XSync(x, False);
}

void close_window(Display* x, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &e);
    XSync(x, False);
}

void close_through_manager(Display* x, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager or taskbar, which is to say the user
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XSync(x, False);
}

void destroy_window(Display* x, Window w) {
    XDestroyWindow(x, w);
    XSync(x, False);
}

}  // namespace xharness
