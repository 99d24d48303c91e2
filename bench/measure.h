// What the benchmark measures the same way on every display: a program's
// idle cost, memory, threads and graphics libraries from /proc, its answers
// read off its standard output, the figures over runs, and the table rows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "xharness.h"

namespace bench {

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
    bool wayland = false;  // the game under a headless sway too
    double scale = 1;      // the desktop's scale the game is drawn at
    std::string game = PEXALIN_PATH;
    std::string reference = REFERENCE_PATH;
    std::string floor = FLOOR_PATH;
    // --windows: the game built for Windows and the bare Win32 window,
    // under Wine, in place of the Linux programs.
    bool windows = false;
    // --web: the game's page and a bare page in headless Chromium.
    bool web = false;
#ifdef WEB_GAME_PATH
    std::string web_game = WEB_GAME_PATH;
    std::string web_reference = WEB_REFERENCE_PATH;
#else
    std::string web_game;
    std::string web_reference;
#endif
#ifdef WINDOWS_GAME_PATH
    std::string windows_game = WINDOWS_GAME_PATH;
    std::string windows_reference = WINDOWS_REFERENCE_PATH;
#else
    std::string windows_game;
    std::string windows_reference;
#endif
};

// How a program answers: the references with one line per press, the game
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

// What one run of one program measured; NaN where a display cannot tell.
struct run_result {
    double mapped_ms = NAN;          // exec to the window mapped
    double first_output_ms = NAN;    // exec to the first board (the game only)
    double idle_percent = 0;         // /proc/<pid>/stat, clock-tick resolution
    double idle_percent_ns = 0;      // per-thread schedstat, nanosecond resolution
    double idle_wakeups = 0;         // context switches a second, all threads
    std::vector<double> latency_ms;  // press to the whole answer read from the pipe
    std::vector<double> screen_ms;   // press to the pressed cell changed on screen
    double peak_mb = 0;              // VmHWM
    double private_dirty_mb = 0;     // smaps_rollup, after the presses
    double pss_mb = 0;
    int threads = 0;                     // after the presses
    std::set<std::string> gl_libraries;  // EGL, GL and Mesa's, by file name
    // A decoration library's, or the drawing and text libraries its
    // plugins bring (cairo, pango, GLib, HarfBuzz).
    std::set<std::string> decoration_libraries;
};

double ms_between(clock_type::time_point a, clock_type::time_point b);

[[noreturn]] void fail(const std::string& what);

// The three idle figures of r, over opt.idle_seconds of the program's
// sleep from now.
void measure_idle(pid_t pid, const options& opt, run_result& r);

// Memory, threads and the graphics libraries mapped, as they are now.
void measure_footprint(pid_t pid, run_result& r);

// The file names of the EGL, GL and Mesa libraries that pid maps.
std::set<std::string> gl_libraries(pid_t pid);

// Waits for a program asked to close to end, and says so on standard
// error where it does not, or ends with a failure.
void expect_end(const program& prog, xharness::process& p);

// One output: a line, or a whole board up to and including its empty line.
// The lines of a board, or nullopt when the output does not come in time.
std::optional<std::vector<std::string>> read_output(xharness::process& p, output_kind kind);

// Reads one answer from the program's standard output on a thread of its
// own, so that the main thread can watch the screen meanwhile. The thread is
// already waiting on the pipe when the press leaves, as a reader in the main
// thread would be.
class answer_reader {
public:
    answer_reader(xharness::process& p, output_kind kind);
    ~answer_reader();
    answer_reader(const answer_reader&) = delete;
    answer_reader& operator=(const answer_reader&) = delete;

    // Returns once the thread is on its way to wait on the pipe.
    void arm();
    // The time the whole answer had been read, or nullopt if none came.
    std::optional<clock_type::time_point> answered();

private:
    enum class state { idle, armed, reading, done };

    void loop();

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
std::vector<point> press_points(const std::vector<std::string>& board);

// The wait before press i (from 0), varied over +- gap_spread_ms so that
// presses land at every point of whatever cycle the program waits in.
milliseconds press_gap(const options& opt, int i);

double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);

// The median over runs of each run's figure; the graphics libraries of
// every run.
struct figures {
    double idle_percent, idle_percent_ns, idle_wakeups;
    double latency_median, latency_p95, latency_max;
    double screen_median, screen_p95, screen_max;
    double mapped_ms, first_output_ms;
    double peak_mb, private_dirty_mb, pss_mb;
    double threads;
    std::set<std::string> gl_libraries;
    std::set<std::string> decoration_libraries;
};
figures summarise(const std::vector<run_result>& runs);

std::string number(double v, int decimals);

// second / first to two places, or "-" where either is unknown.
std::string ratio(double second, double first);

// One run's figures, on one line of standard error.
void print_run(const std::string& label, int n, const run_result& r);

// One line of a table: what, the two programs' (or displays') figures, the
// second's ratio to the first, the target and whether it was met.
void row(const char* what, double first, double second, int decimals, const std::string& target,
         std::optional<bool> met, bool with_ratio = true);

}  // namespace bench
