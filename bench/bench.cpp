// The benchmark: runs the game and the reference program in turn on one
// private Xvfb and prints one table of what a player feels from each (idle
// CPU and wake-ups, press latency to the printout and to the screen,
// start-up, memory) and the game's ratio to it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "xharness.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds on waits that end as soon as what they wait for happens; only a
// fault makes them run out.
constexpr milliseconds start_timeout{20000};
constexpr milliseconds output_timeout{5000};
constexpr milliseconds close_timeout{5000};
// Between the window showing and the idle measurement: whatever start-up
// leaves behind (a first repaint, a late expose) is not idle time.
constexpr milliseconds settle_time{1000};

// Gaps between presses spread over gap_ms +- gap_spread_ms.
constexpr int gap_spread_ms = 5;
// A fast player's pace.
constexpr int player_gap_ms = 150;
// Faster than anyone plays (3 to 13 ms): presses land while the program is
// still busy with the one before.
constexpr int fast_gap_ms = 8;

struct options {
    int runs = 5;
    int presses = 200;
    int idle_seconds = 10;
    int cpus = 0;  // 0: every processor the benchmark may use
    int gap_ms = player_gap_ms;
    std::string game = PEXALIN_PATH;
    std::string reference = REFERENCE_PATH;
};

// How a program answers: the reference with one line per press, the game
// with its whole board, five lines of digits and an empty line.
enum class output_kind { line, board };

struct program {
    std::string name;
    std::string path;
    output_kind output;
};

struct point {
    int x;
    int y;
};

// What one run of one program measured.
struct run_result {
    double mapped_ms = 0;            // exec to the window mapped
    double first_output_ms = 0;      // exec to the first board (the game only)
    double idle_percent = 0;         // /proc/<pid>/stat, clock-tick resolution
    double idle_percent_ns = 0;      // per-thread schedstat, nanosecond resolution
    double idle_wakeups = 0;         // context switches a second, all threads
    std::vector<double> latency_ms;  // press to the whole answer read from the pipe
    std::vector<double> screen_ms;   // press to the pressed cell changed on screen
    double peak_mb = 0;              // VmHWM
    double private_dirty_mb = 0;     // smaps_rollup, after the presses
    double pss_mb = 0;
};

double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- /proc ----

// utime + stime of the whole process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        fail("cannot read /proc/" + std::to_string(pid) + "/stat");
    // After the command's closing parenthesis come fields 3 (state) onwards;
    // utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(close_paren + 1));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stol(field);
        if (n == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Time on a processor of all the process's threads, in nanoseconds.
long long cpu_ns(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long long total = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
            long long ns = 0;
            if (in >> ns) total += ns;
        }
        closedir(dir);
    }
    return total;
}

// Voluntary and involuntary context switches of all the process's threads:
// each is a thread going to sleep or being put off a processor, so while
// nobody plays it counts the program's wake-ups.
long long context_switches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long long total = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(tasks + "/" + entry->d_name + "/status");
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::stoll(line.substr(line.find(':') + 1));
            }
        }
        closedir(dir);
    }
    return total;
}

// A "Name:   N kB" field of a /proc file, in MB (of 2^20 bytes).
double proc_field_mb(pid_t pid, const std::string& file, const std::string& name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
    fail("no " + name + " in " + path);
}

// VmHWM, the peak resident set, in MB (of 2^20 bytes).
double peak_resident_mb(pid_t pid) { return proc_field_mb(pid, "status", "VmHWM"); }

// ---- X ----

// The _NET_WM_PID of a window, or 0.
pid_t window_pid(Display* x, Window w) {
    const Atom net_wm_pid = XInternAtom(x, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(x, w, net_wm_pid, 0, 1, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32 && count == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

void discard_events(Display* x) {
    XSync(x, False);
    XEvent event;
    while (XPending(x)) XNextEvent(x, &event);
}

// Waits for the MapNotify of a top-level window of pid (the harness selects
// SubstructureNotify on the root window). The time is taken as the event is
// read, before anything else goes to the server.
Window wait_for_map(Display* x, pid_t pid, clock_type::time_point& when) {
    const auto deadline = clock_type::now() + start_timeout;
    for (;;) {
        while (XPending(x)) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type != MapNotify) continue;
            const auto seen = clock_type::now();
            if (window_pid(x, event.xmap.window) != pid) continue;
            when = seen;
            return event.xmap.window;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return None;
        pollfd p{ConnectionNumber(x), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Presses are made here rather than with xharness::press_left: that one
// syncs with the server and looks the window up on each press, and the
// clock must start the moment the press has been sent.
class presser {
public:
    presser(Display* x, Window w) : x_(x) {
        int event_base, error_base, major, minor;
        if (!XTestQueryExtension(x, &event_base, &error_base, &major, &minor))
            fail("the X server has no XTEST extension");
        Window child;
        XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &left_, &top_, &child);
    }
    void move_to(point p) {
        XTestFakeMotionEvent(x_, DefaultScreen(x_), left_ + p.x, top_ + p.y, CurrentTime);
        XSync(x_, False);
    }
    // Sends the press and returns the time it left.
    clock_type::time_point press() {
        XTestFakeButtonEvent(x_, Button1, True, CurrentTime);
        XFlush(x_);
        return clock_type::now();
    }
    void release() {
        XTestFakeButtonEvent(x_, Button1, False, CurrentTime);
        XSync(x_, False);
    }

private:
    Display* x_;
    int left_ = 0;
    int top_ = 0;
};

// One pixel of the window as the X server holds it, in the screen's own
// pixel format: on Xvfb what a monitor would show. A round trip.
unsigned long screen_pixel(Display* x, Window w, point p) {
    XImage* one = XGetImage(x, w, p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (!one) fail("cannot read the window's pixels");
    const unsigned long value = XGetPixel(one, 0, 0);
    XDestroyImage(one);
    return value;
}

// Tells when a window's pixels change on the server: a DAMAGE report for
// every drawing into it, after which the watched pixel is read. Asking for
// the pixel again and again instead kept the X server busy answering, and
// made both programs' answers 0.15 ms slower here.
class screen_watch {
public:
    screen_watch(Display* x, Window w) : x_(x), w_(w) {
        int error_base = 0;
        if (!XDamageQueryExtension(x, &event_base_, &error_base))
            fail("the X server has no DAMAGE extension");
        damage_ = XDamageCreate(x, w, XDamageReportRawRectangles);
    }
    ~screen_watch() {
        XDamageDestroy(x_, damage_);
        XSync(x_, False);
    }
    screen_watch(const screen_watch&) = delete;
    screen_watch& operator=(const screen_watch&) = delete;

    // The pixel now, with every report so far dropped.
    unsigned long settle(point p) {
        discard_events(x_);
        return screen_pixel(x_, w_, p);
    }
    // When a drawing into the window first left pixel p other than before;
    // nullopt if none does by deadline. The time is taken as the report is
    // read, before the pixel is asked for.
    std::optional<clock_type::time_point> changed(point p, unsigned long before,
                                                  clock_type::time_point deadline) {
        for (;;) {
            while (XPending(x_)) {
                XEvent event;
                XNextEvent(x_, &event);
                if (event.type != event_base_ + XDamageNotify) continue;
                const auto seen = clock_type::now();
                if (screen_pixel(x_, w_, p) != before) return seen;
            }
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{ConnectionNumber(x_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

private:
    Display* x_;
    Window w_;
    int event_base_ = 0;
    Damage damage_ = 0;
};

// ---- programs ----

// One output: a line, or a whole board up to and including its empty line.
// The lines of a board, or nullopt when the output does not come in time.
std::optional<std::vector<std::string>> read_output(xharness::process& p, output_kind kind) {
    std::vector<std::string> lines;
    const auto deadline = clock_type::now() + output_timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
        auto line = p.read_line(std::max(left, milliseconds(0)));
        if (!line) return std::nullopt;
        if (kind == output_kind::line) return std::vector<std::string>{*line};
        if (line->empty()) return lines;
        lines.push_back(*line);
    }
}

// Reads one answer from the program's standard output on a thread of its
// own, so that the main thread can watch the screen meanwhile. The thread is
// already waiting on the pipe when the press leaves, as a reader in the main
// thread would be.
class answer_reader {
public:
    answer_reader(xharness::process& p, output_kind kind)
        : p_(p), kind_(kind), thread_([this] { loop(); }) {}
    ~answer_reader() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    answer_reader(const answer_reader&) = delete;
    answer_reader& operator=(const answer_reader&) = delete;

    // Returns once the thread is on its way to wait on the pipe.
    void arm() {
        std::unique_lock<std::mutex> hold(lock_);
        state_ = state::armed;
        changed_.notify_all();
        changed_.wait(hold, [this] { return state_ != state::armed; });
    }
    // The time the whole answer had been read, or nullopt if none came.
    std::optional<clock_type::time_point> answered() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return state_ == state::done; });
        state_ = state::idle;
        return answered_;
    }

private:
    enum class state { idle, armed, reading, done };

    void loop() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return state_ == state::armed || quit_; });
            if (quit_) return;
            state_ = state::reading;
            changed_.notify_all();
            hold.unlock();
            const auto out = read_output(p_, kind_);
            const auto when = clock_type::now();
            hold.lock();
            answered_ = out ? std::optional(when) : std::nullopt;
            state_ = state::done;
            changed_.notify_all();
        }
    }

    xharness::process& p_;
    const output_kind kind_;
    std::mutex lock_;
    std::condition_variable changed_;
    state state_ = state::idle;
    bool quit_ = false;
    std::optional<clock_type::time_point> answered_;
    std::thread thread_;
};

// Two pixels 15 px apart in one cell, so that neither press is the second
// of a double-click and the board only ever goes back and forth between
// two positions. The cell is one whose press does not solve the board, or
// the game would stop to show its win.
std::vector<point> press_points(const std::vector<std::string>& board) {
    auto press_solves = [&](int r, int c) {
        if (board.size() != 5) return false;
        for (int i = 0; i < 5; ++i) {
            if (board[i].size() != 5) return false;
            for (int j = 0; j < 5; ++j) {
                const bool flipped =
                    (i == r && std::abs(j - c) <= 1) || (j == c && std::abs(i - r) <= 1);
                if ((board[i][j] == '1') != flipped) return false;
            }
        }
        return true;
    };
    int row = 2, col = 2;
    if (press_solves(row, col)) row = 1;
    return {{50 * col + 15, 50 * row + 25}, {50 * col + 30, 50 * row + 25}};
}

// The pixel watched for the answer on screen: in the pressed cell (the
// game's cell, the reference's square of the same place) and clear of the
// pointer, which Xvfb draws into its picture.
point watched_pixel(point pressed) { return {pressed.x / 50 * 50 + 44, pressed.y / 50 * 50 + 6}; }

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

run_result measure(const xharness::server& server, const program& prog, const options& opt) {
    Display* x = server.connection();
    discard_events(x);
    run_result r;

    const auto exec_time = clock_type::now();
    xharness::process p({prog.path}, {{"DISPLAY", server.display()}, {"WAYLAND_DISPLAY", {}}});
    clock_type::time_point mapped_time;
    const Window w = wait_for_map(x, p.pid(), mapped_time);
    if (w == None) fail(prog.name + ": the window never showed\n" + p.stderr_text());
    r.mapped_ms = ms_between(exec_time, mapped_time);

    std::vector<std::string> first_board;
    if (prog.output == output_kind::board) {
        auto board = read_output(p, prog.output);
        if (!board) fail(prog.name + ": no first board\n" + p.stderr_text());
        r.first_output_ms = ms_between(exec_time, clock_type::now());
        first_board = *board;
    }

    // The pointer goes into the window before the idle time: SDL drops a
    // press that comes within 10 ms of the window taking focus, and the
    // idle figure is that of a window with the pointer over it.
    presser mouse(x, w);
    const std::vector<point> points = press_points(first_board);
    mouse.move_to(points[0]);
    std::this_thread::sleep_for(settle_time);
    const long ticks_before = cpu_ticks(p.pid());
    const long long ns_before = cpu_ns(p.pid());
    const long long switches_before = context_switches(p.pid());
    const auto idle_start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idle_seconds));
    const long ticks_after = cpu_ticks(p.pid());
    const long long ns_after = cpu_ns(p.pid());
    const long long switches_after = context_switches(p.pid());
    const double idle_ms = ms_between(idle_start, clock_type::now());
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    r.idle_percent = 100.0 * static_cast<double>(ticks_after - ticks_before) * tick_ms / idle_ms;
    r.idle_percent_ns = 100.0 * static_cast<double>(ns_after - ns_before) / 1e6 / idle_ms;
    r.idle_wakeups = static_cast<double>(switches_after - switches_before) * 1000.0 / idle_ms;

    r.latency_ms.reserve(static_cast<std::size_t>(opt.presses));
    r.screen_ms.reserve(static_cast<std::size_t>(opt.presses));
    {
        answer_reader reader(p, prog.output);
        screen_watch screen(x, w);
        for (int i = 0; i < opt.presses; ++i) {
            const point at = points[static_cast<std::size_t>(i) % points.size()];
            const point watched = watched_pixel(at);
            mouse.move_to(at);
            // Gaps varied over +- gap_spread_ms, so that presses land at every
            // point of whatever cycle the program waits in.
            std::this_thread::sleep_for(
                milliseconds(opt.gap_ms - gap_spread_ms + (i * 7) % (2 * gap_spread_ms + 1)));
            const unsigned long before = screen.settle(watched);
            reader.arm();
            const auto sent = mouse.press();
            const auto shown = screen.changed(watched, before, sent + output_timeout);
            const auto answered = reader.answered();
            mouse.release();
            if (!answered) fail(prog.name + ": no answer to press " + std::to_string(i + 1));
            if (!shown)
                fail(prog.name + ": press " + std::to_string(i + 1) + " changed nothing on screen");
            r.latency_ms.push_back(ms_between(sent, *answered));
            r.screen_ms.push_back(ms_between(sent, *shown));
        }
    }  // the reports end while the window is still there

    r.peak_mb = peak_resident_mb(p.pid());
    r.private_dirty_mb = proc_field_mb(p.pid(), "smaps_rollup", "Private_Dirty");
    r.pss_mb = proc_field_mb(p.pid(), "smaps_rollup", "Pss");
    xharness::close_window(x, w);
    const auto status = p.wait(close_timeout);
    if (!status)
        std::fprintf(stderr, "bench: %s did not end on close\n", prog.name.c_str());
    else if (*status != 0)
        std::fprintf(stderr, "bench: %s ended with status %d\n", prog.name.c_str(), *status);
    return r;
}

// ---- the table ----

struct figures {
    double idle_percent, idle_percent_ns, idle_wakeups;
    double latency_median, latency_p95, latency_max;
    double screen_median, screen_p95, screen_max;
    double mapped_ms, first_output_ms;
    double peak_mb, private_dirty_mb, pss_mb;
};

double maximum(const std::vector<double>& values) {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

// The median over runs of each run's figure.
figures summarise(const std::vector<run_result>& runs) {
    auto over_runs = [&](auto figure) {
        std::vector<double> values;
        values.reserve(runs.size());
        for (const run_result& r : runs) values.push_back(figure(r));
        return median(values);
    };
    figures f;
    f.idle_percent = over_runs([](const run_result& r) { return r.idle_percent; });
    f.idle_percent_ns = over_runs([](const run_result& r) { return r.idle_percent_ns; });
    f.idle_wakeups = over_runs([](const run_result& r) { return r.idle_wakeups; });
    f.latency_median = over_runs([](const run_result& r) { return median(r.latency_ms); });
    f.latency_p95 = over_runs([](const run_result& r) { return percentile(r.latency_ms, 0.95); });
    f.latency_max = over_runs([](const run_result& r) { return maximum(r.latency_ms); });
    f.screen_median = over_runs([](const run_result& r) { return median(r.screen_ms); });
    f.screen_p95 = over_runs([](const run_result& r) { return percentile(r.screen_ms, 0.95); });
    f.screen_max = over_runs([](const run_result& r) { return maximum(r.screen_ms); });
    f.mapped_ms = over_runs([](const run_result& r) { return r.mapped_ms; });
    f.first_output_ms = over_runs([](const run_result& r) { return r.first_output_ms; });
    f.peak_mb = over_runs([](const run_result& r) { return r.peak_mb; });
    f.private_dirty_mb = over_runs([](const run_result& r) { return r.private_dirty_mb; });
    f.pss_mb = over_runs([](const run_result& r) { return r.pss_mb; });
    return f;
}

std::string number(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string ratio(double game, double reference) {
    if (std::isnan(game) || std::isnan(reference) || reference <= 0) return "-";
    return number(game / reference, 2);
}

void row(const char* what, double reference, double game, int decimals, const std::string& target,
         std::optional<bool> met, bool with_ratio = true) {
    std::printf("%-31s %10s %10s %7s   %-24s %s\n", what, number(reference, decimals).c_str(),
                number(game, decimals).c_str(), with_ratio ? ratio(game, reference).c_str() : "-",
                target.c_str(),
                !met   ? ""
                : *met ? "met"
                       : "MISSED");
}

void print_machine(const options& opt) {
    std::string model;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    utsname u{};
    uname(&u);
    std::printf("%s; %d processors for the benchmark; Linux %s\n", model.c_str(), CPU_COUNT(&set),
                u.release);
    std::printf(
        "%d runs of each program, alternating; each figure is the median over runs;\n"
        "%d presses a run, %d to %d ms apart; idle over %d s\n\n",
        opt.runs, opt.presses, opt.gap_ms - gap_spread_ms, opt.gap_ms + gap_spread_ms,
        opt.idle_seconds);
}

void print_table(const figures& ref, const figures& game, const options& opt) {
    print_machine(opt);
    std::printf("%-31s %10s %10s %7s   %s\n", "", "reference", "game", "ratio", "target");
    // The latency targets hold at a player's pace; faster presses are a
    // stress, with no target.
    const bool players_pace = opt.gap_ms == player_gap_ms;
    auto latency_met = [&](double game_ms, double ref_ms) -> std::optional<bool> {
        if (!players_pace) return std::nullopt;
        return game_ms < 1.0 && game_ms <= 1.5 * ref_ms;
    };
    const std::string latency_target = players_pace ? "< 1 ms and ratio <= 1.5" : "";
    row("idle CPU, % of one core", ref.idle_percent, game.idle_percent, 2, "game <= 0.5 %",
        game.idle_percent <= 0.5);
    row("  (from schedstat, finer)", ref.idle_percent_ns, game.idle_percent_ns, 3, "",
        std::nullopt);
    row("idle wake-ups a second", ref.idle_wakeups, game.idle_wakeups, 2, "game <= 1",
        game.idle_wakeups <= 1.0, false);
    row("press to printout median, ms", ref.latency_median, game.latency_median, 3, latency_target,
        latency_met(game.latency_median, ref.latency_median));
    row("press to printout p95, ms", ref.latency_p95, game.latency_p95, 3, "", std::nullopt);
    row("press to printout max, ms", ref.latency_max, game.latency_max, 3, "", std::nullopt);
    row("press to screen median, ms", ref.screen_median, game.screen_median, 3, latency_target,
        latency_met(game.screen_median, ref.screen_median));
    row("press to screen p95, ms", ref.screen_p95, game.screen_p95, 3, "", std::nullopt);
    row("press to screen max, ms", ref.screen_max, game.screen_max, 3, "", std::nullopt);
    row("start-up to window mapped, ms", ref.mapped_ms, game.mapped_ms, 1, "ratio <= 1.3",
        game.mapped_ms <= 1.3 * ref.mapped_ms);
    row("start-up to first board, ms", NAN, game.first_output_ms, 1, "", std::nullopt, false);
    row("peak RSS (VmHWM), MB", ref.peak_mb, game.peak_mb, 1, "", std::nullopt);
    row("private dirty memory, MB", ref.private_dirty_mb, game.private_dirty_mb, 2, "ratio <= 1.3",
        game.private_dirty_mb <= 1.3 * ref.private_dirty_mb);
    row("proportional set (PSS), MB", ref.pss_mb, game.pss_mb, 1, "", std::nullopt);
}

void print_run(const program& prog, int n, const run_result& r) {
    std::fprintf(stderr,
                 "bench: %-9s run %d: mapped %.1f ms, first board %s ms, idle %.2f %% (%.3f %%) "
                 "%.2f wake-ups/s, printout median %.3f p95 %.3f ms, screen median %.3f p95 "
                 "%.3f ms, peak %.1f MB, private dirty %.2f MB, PSS %.1f MB\n",
                 prog.name.c_str(), n, r.mapped_ms,
                 prog.output == output_kind::board ? number(r.first_output_ms, 1).c_str() : "-",
                 r.idle_percent, r.idle_percent_ns, r.idle_wakeups, median(r.latency_ms),
                 percentile(r.latency_ms, 0.95), median(r.screen_ms), percentile(r.screen_ms, 0.95),
                 r.peak_mb, r.private_dirty_mb, r.pss_mb);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench [--runs N] [--presses N] [--gap MS | --fast] [--idle SECONDS]\n"
                 "             [--cpus N] [--game PATH] [--reference PATH]\n"
                 "  --gap MS  presses MS +- 5 ms apart (default 150, a fast player's pace)\n"
                 "  --fast    presses 3 to 13 ms apart (--gap 8), faster than anyone plays\n"
                 "  --cpus N  run everything (Xvfb too) on the first N processors\n");
    std::exit(2);
}

options parse(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fast") {
            opt.gap_ms = fast_gap_ms;
            continue;
        }
        if (i + 1 >= argc) usage();
        const std::string value = argv[++i];
        try {
            if (arg == "--runs")
                opt.runs = std::stoi(value);
            else if (arg == "--presses")
                opt.presses = std::stoi(value);
            else if (arg == "--gap")
                opt.gap_ms = std::stoi(value);
            else if (arg == "--idle")
                opt.idle_seconds = std::stoi(value);
            else if (arg == "--cpus")
                opt.cpus = std::stoi(value);
            else if (arg == "--game")
                opt.game = value;
            else if (arg == "--reference")
                opt.reference = value;
            else
                usage();
        } catch (const std::logic_error&) {
            usage();
        }
    }
    if (opt.runs < 1 || opt.presses < 1 || opt.idle_seconds < 1 || opt.cpus < 0 ||
        opt.gap_ms < gap_spread_ms)
        usage();
    return opt;
}

// Keeps this process, and so every child, to the first n processors it may use.
void limit_processors(int n) {
    cpu_set_t allowed, chosen;
    CPU_ZERO(&chosen);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &chosen);
        ++taken;
    }
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) fail("cannot limit the processors");
}

}  // namespace

int main(int argc, char** argv) {
    const options opt = parse(argc, argv);
    try {
        if (opt.cpus > 0) limit_processors(opt.cpus);
        xharness::server server;
        Display* x = server.connection();
        XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);

        const program reference{"reference", opt.reference, output_kind::line};
        const program game{"game", opt.game, output_kind::board};
        std::vector<run_result> ref_runs, game_runs;
        // Alternating, so that a machine that grows busier or quieter during
        // the benchmark weighs on both programs alike.
        for (int n = 1; n <= opt.runs; ++n) {
            ref_runs.push_back(measure(server, reference, opt));
            print_run(reference, n, ref_runs.back());
            game_runs.push_back(measure(server, game, opt));
            print_run(game, n, game_runs.back());
        }
        std::fprintf(stderr, "\n");
        print_table(summarise(ref_runs), summarise(game_runs), opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
