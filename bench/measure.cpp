// The benchmark's measurements that do not depend on the display: /proc,
// standard output, and the figures over runs.
#include "measure.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "wharness.h"

namespace bench {

// Keeps the fraction, so 1,500,000 ns comes back as 1.5; the result is negative when b is earlier
// than a.
double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The throw unwinds the caller, so locals such as answer_reader are destroyed before main prints
// the message and returns 1.
void fail(const std::string& what) { throw std::runtime_error(what); }

namespace {

// ---- /proc ----

std::string proc_path(pid_t pid, const std::string& file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// Calls each(path) for the /proc directory of each of the process's threads.
template <typename Each>
void for_each_thread(pid_t pid, Each each) {
    // If the process has ended the directory does not open and each is never called: the sums
    // built on this come out as 0, not as an error.
    const std::string tasks = proc_path(pid, "task");
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            // Skips "." and ".."; the other entries are named by thread id.
            if (entry->d_name[0] == '.') continue;
            each(tasks + "/" + entry->d_name);
        }
        closedir(dir);
    }
}

// utime + stime of the whole process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in(proc_path(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis, not the first: a command name may itself hold spaces and parentheses,
    // which would shift every field after it. A file that cannot be read leaves text empty and
    // fails here.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) fail("cannot read " + proc_path(pid, "stat"));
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
    long long total = 0;
    for_each_thread(pid, [&](const std::string& task) {
        std::ifstream in(task + "/schedstat");
        long long ns = 0;
        // Only the first number of schedstat is time spent running. A thread that ends between two
        // readings takes its time out of the sum, whereas the ticks in the process's stat keep it.
        if (in >> ns) total += ns;
    });
    return total;
}

// Voluntary and involuntary context switches of all the process's threads:
// each is a thread going to sleep or being put off a processor, so while
// nobody plays it counts the program's wake-ups.
long long context_switches(pid_t pid) {
    long long total = 0;
    for_each_thread(pid, [&](const std::string& task) {
        std::ifstream in(task + "/status");
        for (std::string line; std::getline(in, line);) {
            // Matched from the start of the line, so the first name does not match inside the
            // second and both tests are needed.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
        }
    });
    return total;
}

int thread_count(pid_t pid) {
    int count = 0;
    for_each_thread(pid, [&](const std::string&) { ++count; });
    return count;
}

// A "Name:   N kB" field of a /proc file, in MB (of 2^20 bytes).
double proc_field_mb(pid_t pid, const std::string& file, const std::string& name) {
    std::ifstream in(proc_path(pid, file));
    for (std::string line; std::getline(in, line);) {
        // The colon keeps "Pss" from matching longer names such as "Pss_Anon". stod skips the
        // padding and stops at "kB": 10240 kB gives 10.0.
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
    fail("no " + name + " in " + proc_path(pid, file));
}

// Whether a library's file name is one of EGL's, GL's or Mesa's: the GL
// dispatch libraries (libGL, libGLX, libGLdispatch, libGLESv2 and EGL's),
// Mesa's drivers (*_dri.so, and libgallium where newer Mesa puts them) and
// the compiler llvmpipe brings. Mesa's buffer manager, libgbm, is left
// out: Debian's SDL library is linked against it for its console driver,
// so it is mapped, never started, in every program that links SDL, on X
// as well.
bool graphics_library(const std::string& name) {
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    auto ends = [&](const std::string& suffix) {
        // The size is tested first because the subtraction is unsigned: for a name shorter than
        // the suffix it would wrap, and compare would throw.
        return name.size() >= suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return starts("libEGL") || starts("libGL") || starts("libglapi") || starts("libLLVM") ||
           starts("libgallium") || ends("_dri.so");
}

}  // namespace

// Reads the three counters, sleeps, and reads them again; each figure is a difference over the
// same interval. The caller must have let the window settle first, or start-up work counts as idle
// work.
void measure_idle(pid_t pid, const options& opt, run_result& r) {
    const long ticks_before = cpu_ticks(pid);
    const long long ns_before = cpu_ns(pid);
    const long long switches_before = context_switches(pid);
    const auto idle_start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idle_seconds));
    const long ticks_after = cpu_ticks(pid);
    const long long ns_after = cpu_ns(pid);
    const long long switches_after = context_switches(pid);
    // The time that really passed, since a sleep may overrun the seconds asked for.
    const double idle_ms = ms_between(idle_start, clock_type::now());
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    // With 100 ticks a second a tick is 10 ms, so 3 ticks over 10,000 ms give 0.3 %. One tick is
    // the smallest step this figure can show, hence the nanosecond figure below it.
    r.idle_percent = 100.0 * static_cast<double>(ticks_after - ticks_before) * tick_ms / idle_ms;
    r.idle_percent_ns = 100.0 * static_cast<double>(ns_after - ns_before) / 1e6 / idle_ms;
    r.idle_wakeups = static_cast<double>(switches_after - switches_before) * 1000.0 / idle_ms;
}

// A library is mapped in several pieces, one line each; the set keeps its name once.
std::set<std::string> gl_libraries(pid_t pid) {
    std::set<std::string> found;
    std::ifstream in(proc_path(pid, "maps"));
    for (std::string line; std::getline(in, line);) {
        // address, permissions, offset, device, inode, then the path, if any
        std::istringstream fields(line);
        std::string skipped, path;
        // An anonymous mapping ends after these five fields, which leaves path empty.
        for (int n = 0; n < 5; ++n) fields >> skipped;
        fields >> path;
        // A name without a slash, such as [heap], is kept whole: npos + 1 is 0.
        const std::string name = path.substr(path.rfind('/') + 1);
        if (!path.empty() && graphics_library(name)) found.insert(name);
    }
    return found;
}

// The process must still be running, since a missing /proc field throws; so this comes before the
// window is closed. VmHWM is a peak, so it takes in the presses as well as the start-up.
void measure_footprint(pid_t pid, run_result& r) {
    r.peak_mb = proc_field_mb(pid, "status", "VmHWM");
    r.private_dirty_mb = proc_field_mb(pid, "smaps_rollup", "Private_Dirty");
    r.pss_mb = proc_field_mb(pid, "smaps_rollup", "Pss");
    r.threads = thread_count(pid);
    r.gl_libraries = gl_libraries(pid);
    for (const std::string& name : wharness::libraries_mapped(pid, wharness::decoration_libraries))
        r.decoration_libraries.insert(name);
}

// ---- programs ----

void expect_end(const program& prog, xharness::process& p) {
    // A bad ending is only reported, not thrown: the run's figures are already taken and stay in
    // use.
    const auto status = p.wait(close_timeout);
    if (!status)
        std::fprintf(stderr, "bench: %s did not end on close\n", prog.name.c_str());
    else if (*status != 0)
        std::fprintf(stderr, "bench: %s ended with status %d\n", prog.name.c_str(), *status);
}

std::optional<std::vector<std::string>> read_output(xharness::process& p, output_kind kind) {
    std::vector<std::string> lines;
    // One deadline for the whole answer, not one for each line, so a slow board cannot stretch the
    // wait.
    const auto deadline = clock_type::now() + output_timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
        auto line = p.read_line(std::max(left, milliseconds(0)));
        // Lines of a board cut short by the deadline are dropped.
        if (!line) return std::nullopt;
        if (kind == output_kind::line) return std::vector<std::string>{*line};
        // An empty line ends a board. If it comes first the result is an empty board, which is not
        // the same as nullopt.
        if (line->empty()) return lines;
        lines.push_back(*line);
    }
}

// The thread may enter loop() at once, and members are initialised in the order of their
// declaration, so thread_ has to be declared after the lock, the condition and the states that
// loop() uses.
answer_reader::answer_reader(xharness::process& p, output_kind kind)
    : p_(p), kind_(kind), thread_([this] { loop(); }) {}

answer_reader::~answer_reader() {
    {
        // Set under the lock, so that loop() cannot test quit_ and then miss the notification
        // before it sleeps.
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
    }
    changed_.notify_all();
    // quit_ is looked at only between reads, so this can last until a read in progress gets its
    // answer or times out.
    thread_.join();
}

// Returns once the thread has left its wait and is about to read, so that waking it is not counted
// in the latency of the press that follows.
void answer_reader::arm() {
    std::unique_lock<std::mutex> hold(lock_);
    state_ = state::armed;
    changed_.notify_all();
    // Waits for "no longer armed" rather than for "reading": the thread may already be done by the
    // time this one wakes.
    changed_.wait(hold, [this] { return state_ != state::armed; });
}

// Call once after each arm(); without one the state never becomes done and this waits for ever. It
// needs no time limit of its own, as read_output has one.
std::optional<clock_type::time_point> answer_reader::answered() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return state_ == state::done; });
    state_ = state::idle;
    return answered_;
}

void answer_reader::loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return state_ == state::armed || quit_; });
        if (quit_) return;
        state_ = state::reading;
        changed_.notify_all();
        // Without this arm() could not take the lock back and return until the read was over, and
        // the press that the read waits for would not be sent.
        hold.unlock();
        const auto out = read_output(p_, kind_);
        // Taken before the lock, so that waiting for it adds nothing to the latency.
        const auto when = clock_type::now();
        hold.lock();
        answered_ = out ? std::optional(when) : std::nullopt;
        state_ = state::done;
        changed_.notify_all();
    }
}

// Gives two points 15 pixels apart in one cell, normally (115, 125) and (130, 125). The caller
// alternates between them, and a second press on a cell undoes the first, so the board goes back
// and forth between two states.
std::vector<point> press_points(const std::vector<std::string>& board) {
    auto press_solves = [&](int r, int c) {
        // The references pass an empty board, which no press solves, so they get the middle cell.
        if (board.size() != 5) return false;
        for (int i = 0; i < 5; ++i) {
            if (board[i].size() != 5) return false;
            for (int j = 0; j < 5; ++j) {
                const bool flipped =
                    (i == r && std::abs(j - c) <= 1) || (j == c && std::abs(i - r) <= 1);
                // A press solves the board only if the lit cells are exactly those it flips: for
                // the middle cell, itself and its four neighbours.
                if ((board[i][j] == '1') != flipped) return false;
            }
        }
        return true;
    };
    int row = 2, col = 2;
    // One row up flips a different set of cells, so it cannot solve the same board.
    if (press_solves(row, col)) row = 1;
    return {{50 * col + 15, 50 * row + 25}, {50 * col + 30, 50 * row + 25}};
}

milliseconds press_gap(const options& opt, int i) {
    // With a spread of 5 the offset is i * 7 mod 11, which takes each value from 0 to 10 once in
    // 11 presses: a gap of 150 gives 145, 152, 148 and so on. The gaps vary, yet are the same for
    // each program and run.
    return milliseconds(opt.gap_ms - gap_spread_ms + (i * 7) % (2 * gap_spread_ms + 1));
}

// ---- figures ----

double percentile(std::vector<double> values, double fraction) {
    // NAN stands for no value; number() and ratio() print it as "-".
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
    // Ranks count from 1: of 10 values, 0.95 gives 9.5, rounded up to 10, the largest. The clamp
    // keeps a fraction of 0 from indexing before the start.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

double maximum(const std::vector<double>& values) {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

}  // namespace

// The divisor is the second argument: ratio(3, 2) is "1.50". A first of zero or less gives "-",
// not a division by zero.
std::string ratio(double second, double first) {
    if (std::isnan(second) || std::isnan(first) || first <= 0) return "-";
    return number(second / first, 2);
}

// Each run is reduced to one figure first and the median is taken over those, so one disturbed run
// does not drag the result. latency_max is thus the median of the runs' maxima, not the largest
// latency seen.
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
    f.threads = over_runs([](const run_result& r) { return static_cast<double>(r.threads); });
    // Libraries are joined, not voted on: one run that maps a library is enough to list it.
    for (const run_result& r : runs) {
        f.gl_libraries.insert(r.gl_libraries.begin(), r.gl_libraries.end());
        f.decoration_libraries.insert(r.decoration_libraries.begin(), r.decoration_libraries.end());
    }
    return f;
}

std::string number(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

void print_run(const std::string& label, int n, const run_result& r) {
    std::string libraries;
    for (const std::string& name : r.gl_libraries) libraries += " " + name;
    // Goes to stderr as each run ends, which leaves stdout to the tables.
    std::fprintf(stderr,
                 "bench: %-13s run %d: mapped %s ms, first board %s ms, idle %.2f %% (%.3f %%) "
                 "%.2f wake-ups/s, printout median %.3f p95 %.3f ms, screen median %s p95 "
                 "%s ms, peak %.1f MB, private dirty %.2f MB, PSS %.1f MB, %d threads, "
                 "graphics libraries:%s\n",
                 label.c_str(), n, number(r.mapped_ms, 1).c_str(),
                 number(r.first_output_ms, 1).c_str(), r.idle_percent, r.idle_percent_ns,
                 r.idle_wakeups, median(r.latency_ms), percentile(r.latency_ms, 0.95),
                 number(median(r.screen_ms), 3).c_str(),
                 number(percentile(r.screen_ms, 0.95), 3).c_str(), r.peak_mb, r.private_dirty_mb,
                 r.pss_mb, r.threads, libraries.empty() ? " none" : libraries.c_str());
}

void row(const char* what, double first, double second, int decimals, const std::string& target,
         std::optional<bool> met, bool with_ratio) {
    // !met asks whether there is a verdict at all, not whether it is false: a row without a target
    // passes nullopt and prints a blank.
    std::printf("%-31s %10s %10s %7s   %-24s %s\n", what, number(first, decimals).c_str(),
                number(second, decimals).c_str(), with_ratio ? ratio(second, first).c_str() : "-",
                target.c_str(),
                !met   ? ""
                : *met ? "met"
                       : "MISSED");
}

}  // namespace bench
