// The game and the bare Win32 window under Wine. Both run on one desktop
// (winharness: a prefix of its own, its wineserver, explorer and services
// already running, as a Windows session's are), found and closed through
// winprobe, pressed through XTest at the root window's coordinates, which
// the virtual desktop's are. Each figure is the program's own Unix process,
// which is the Windows process; Wine's other processes (wineserver,
// explorer, services, winedevice and the like) are measured over the same
// spans and given apart, for a Windows system has its own in their place.
#include "windows.h"

#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "winharness.h"

namespace bench {

namespace {

// What one run of one program measured under Wine.
struct windows_run {
    // Figures of the program's own process, filled in the order they are measured: first output,
    // idle, presses, footprint.
    run_result own;
    // Stays NAN in the game's runs; the table reads it from the bare window's figures only.
    double main_ms = NAN;  // exec to main's first line (the reference only)
    // Only idle and footprint fields are summed here. First output and press times belong to the
    // program alone, so the table takes neither from this member.
    run_result wine;       // Wine's other processes, summed
    int wine_processes = 0;
    std::string wine_detail;  // each of them: name, wake-ups a second, private dirty MB
};

// One program's runs brought down to medians. main_ms means something for the bare window only.
struct windows_figures {
    figures own;
    double main_ms;
    figures wine;
    double wine_processes;
};

// The title by which winprobe finds the window and later closes it, so it must match the one the
// program sets. The output kind picks it, since each kind belongs to one of the two programs.
std::string caption_of(const program& prog) {
    return prog.output == output_kind::board ? "Pexalin Game by Quorvel" : "Pexalin reference";
}

// Leaves the measured program out, so that its cost is not counted a second time among Wine's.
std::vector<int> others(const winharness::desktop& wine, pid_t own) {
    std::vector<int> pids;
    for (int pid : wine.wine_processes())
        if (pid != own) pids.push_back(pid);
    return pids;
}

// The pointer to the root window's (root_x, root_y), which is the desktop's.
void move_to(Display* x, int root_x, int root_y) {
    // XTest's last argument is a delay in milliseconds; CurrentTime is 0, so the motion happens at
    // once.
    XTestFakeMotionEvent(x, DefaultScreen(x), root_x, root_y, CurrentTime);
    // Waits until the server has handled the motion, so that a pause after this call begins with
    // the pointer already in place.
    XSync(x, False);
}

// Starts prog, times its first output, finds its window, then measures idle, presses and footprint
// before closing it. The order matters: idle must come before the presses stir the program, and
// the footprint must be read while the processes still live.
windows_run measure_under_wine(const winharness::desktop& wine, const program& prog,
                               const options& opt) {
    windows_run run;
    run_result& r = run.own;
    Display* x = wine.connection();
    // Read before the process is made, so that start-up includes the fork and exec.
    const auto exec_time = clock_type::now();
    xharness::process p(wine.command({prog.path}), wine.environment());
    std::vector<std::string> first_board;
    if (prog.output == output_kind::board) {
        auto board = read_output(p, prog.output);
        if (!board) fail(prog.name + " under Wine: no first board\n" + p.stderr_text());
        r.first_output_ms = ms_between(exec_time, clock_type::now());
        first_board = *board;
    } else {
        // "started" as main begins, "shown" once the first picture is on the
        // screen.
        if (!read_output(p, prog.output))
            fail(prog.name + " under Wine: did not start\n" + p.stderr_text());
        run.main_ms = ms_between(exec_time, clock_type::now());
        // The second read takes the second line. Both lines must be consumed here, or "shown"
        // would still be waiting when the answers to presses are read.
        if (!read_output(p, prog.output))
            fail(prog.name + " under Wine: no picture\n" + p.stderr_text());
        r.first_output_ms = ms_between(exec_time, clock_type::now());
    }
    const std::string caption = caption_of(prog);
    const auto keys = winharness::parse_keys(wine.probe({"look", caption}));
    int origin_x = 0, origin_y = 0;
    // The client area's corner in root coordinates, added to each press point: with an origin of
    // 120 80, the point (30, 40) is pressed at (150, 120).
    std::istringstream(keys.at("client_origin")) >> origin_x >> origin_y;

    // As on X: the pointer over the window through the idle time, and
    // Wine's other processes measured over the same ten seconds.
    const std::vector<point> points = press_points(first_board);
    // Needs at least one point, also for the bare window, whose first_board is empty.
    move_to(x, origin_x + points[0].x, origin_y + points[0].y);
    std::this_thread::sleep_for(settle_time);
    // Listed once, after settling. wine_pids, wine_idle and names share one index from here on,
    // and a process that starts later is not counted.
    const std::vector<int> wine_pids = others(wine, p.pid());
    run.wine_processes = static_cast<int>(wine_pids.size());
    // Sized before the threads start: each writes its own element, so no lock is needed and no
    // reference moves.
    std::vector<run_result> wine_idle(wine_pids.size());
    {
        std::vector<std::thread> watchers;
        // A thread for each process, so that the spans coincide: five processes at ten seconds
        // each would otherwise take fifty and cover different times. The index is captured by
        // value because the loop goes on changing it.
        for (std::size_t i = 0; i < wine_pids.size(); ++i)
            watchers.emplace_back([&, i] { measure_idle(wine_pids[i], opt, wine_idle[i]); });
        measure_idle(p.pid(), opt, r);
        // wine_idle may be read only after every watcher has ended.
        for (auto& t : watchers) t.join();
    }
    std::vector<std::string> names;
    for (int pid : wine_pids) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        // Added even when comm could not be read and the name is empty, to keep the indices in
        // step.
        names.push_back(name);
    }
    for (const run_result& w : wine_idle) {
        run.wine.idle_percent += w.idle_percent;
        run.wine.idle_percent_ns += w.idle_percent_ns;
        run.wine.idle_wakeups += w.idle_wakeups;
    }

    r.latency_ms.reserve(static_cast<std::size_t>(opt.presses));
    {
        // Lives in this block only, so it is gone before the footprint is read and the window
        // closed.
        answer_reader reader(p, prog.output);
        for (int i = 0; i < opt.presses; ++i) {
            // Goes round the points: with five of them, the eighth press (i = 7) lands on
            // points[2].
            const point at = points[static_cast<std::size_t>(i) % points.size()];
            // Moved before the gap, so that handling the motion is over by the press and stays out
            // of its latency.
            move_to(x, origin_x + at.x, origin_y + at.y);
            std::this_thread::sleep_for(press_gap(opt, i));
            // Armed before the button goes down, for the answer may come before this thread
            // reaches answered().
            reader.arm();
            XTestFakeButtonEvent(x, 1, True, CurrentTime);
            // Flushed, not synced: XSync would wait for the server's reply and start the clock
            // late.
            XFlush(x);
            const auto sent = clock_type::now();
            const auto answered = reader.answered();
            // Released before the check for an answer, so that the button is not left down even
            // when the press went unanswered.
            XTestFakeButtonEvent(x, 1, False, CurrentTime);
            XSync(x, False);
            if (!answered)
                fail(prog.name + " under Wine: no answer to press " + std::to_string(i + 1));
            r.latency_ms.push_back(ms_between(sent, *answered));
        }
    }

    measure_footprint(p.pid(), r);
    for (std::size_t i = 0; i < wine_pids.size(); ++i) {
        run_result w;
        measure_footprint(wine_pids[i], w);
        char detail[160];
        std::snprintf(detail, sizeof detail, " %s %.3f %% %.1f/s %.2f MB;", names[i].c_str(),
                      wine_idle[i].idle_percent_ns, wine_idle[i].idle_wakeups, w.private_dirty_mb);
        run.wine_detail += detail;
        run.wine.private_dirty_mb += w.private_dirty_mb;
        run.wine.peak_mb += w.peak_mb;
        // PSS shares each common page out among the processes that map it, so adding it up does
        // not count such pages twice.
        run.wine.pss_mb += w.pss_mb;
        run.wine.threads += w.threads;
    }
    // The desktop outlives this run, and a later run looks for its window by the same caption, so
    // this one must be gone first.
    wine.probe({"close", caption});
    expect_end(prog, p);
    return run;
}

// Medians are taken figure by figure, so one row may come from a different run than the next.
windows_figures summarise_windows(const std::vector<windows_run>& runs) {
    std::vector<run_result> own, wine;
    std::vector<double> main_ms, processes;
    for (const windows_run& run : runs) {
        own.push_back(run.own);
        wine.push_back(run.wine);
        main_ms.push_back(run.main_ms);
        processes.push_back(run.wine_processes);
    }
    return {summarise(own), median(main_ms), summarise(wine), median(processes)};
}

void print_windows_run(const std::string& label, int n, const windows_run& run) {
    print_run(label, n, run.own);
    std::fprintf(stderr,
                 "bench: %-13s run %d: Wine's %d other processes: idle %.3f %% %.2f wake-ups/s, "
                 "private dirty %.2f MB, PSS %.1f MB; each (idle CPU, wake-ups, private "
                 "dirty):%s\n",
                 label.c_str(), n, run.wine_processes, run.wine.idle_percent_ns,
                 run.wine.idle_wakeups, run.wine.private_dirty_mb, run.wine.pss_mb,
                 run.wine_detail.c_str());
}

std::string wine_version() {
    try {
        std::string v = xharness::run_to_end({WINE_PATH, "--version"}, {{"WINEDEBUG", "-all"}},
                                             milliseconds(10000));
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    } catch (const std::exception&) {
        // The version only goes into the table's heading; failing to get it must not lose the
        // figures already measured.
        return "wine (version unknown)";
    }
}

void print_windows_table(const windows_figures& bare, const windows_figures& game,
                         const options& opt) {
    std::printf(
        "\nUnder Wine (%s, a virtual desktop on Xvfb), medians of %d runs each, %d presses\n"
        "a run %d to %d ms apart:\n\n",
        wine_version().c_str(), opt.runs, opt.presses, opt.gap_ms - gap_spread_ms,
        opt.gap_ms + gap_spread_ms);
    const figures& b = bare.own;
    const figures& g = game.own;
    std::printf("%-31s %10s %10s %7s   %s\n", "", "Win32", "game", "ratio", "target");
    // The limit is what rounds to 0.0 at one decimal: 0.04 meets it, 0.05 does not.
    row("idle CPU, % of one core", b.idle_percent, g.idle_percent, 2, "game 0.0 %",
        g.idle_percent < 0.05, false);
    row("  (from schedstat, finer)", b.idle_percent_ns, g.idle_percent_ns, 3, "", std::nullopt,
        false);
    // The allowance is half the last printed digit: against 1.00, 1.004 passes and 1.01 does not.
    row("idle wake-ups a second", b.idle_wakeups, g.idle_wakeups, 2, "no more than Win32",
        g.idle_wakeups <= b.idle_wakeups + 0.005, false);
    // A bare window at 400 ms allows the game 520.
    row("start-up to first board, ms", b.first_output_ms, g.first_output_ms, 1, "ratio <= 1.3",
        g.first_output_ms <= 1.3 * b.first_output_ms);
    // NAN in the game's column, which has no line written at main to time.
    row("  Wine's process start, to main", bare.main_ms, NAN, 1, "", std::nullopt, false);
    row("private dirty memory, MB", b.private_dirty_mb, g.private_dirty_mb, 2, "ratio <= 1.3",
        g.private_dirty_mb <= 1.3 * b.private_dirty_mb);
    row("peak RSS (VmHWM), MB", b.peak_mb, g.peak_mb, 1, "", std::nullopt);
    row("proportional set (PSS), MB", b.pss_mb, g.pss_mb, 1, "", std::nullopt);
    row("threads", b.threads, g.threads, 0, "", std::nullopt, false);
    row("press to printout median, ms", b.latency_median, g.latency_median, 3, "", std::nullopt);
    row("press to printout p95, ms", b.latency_p95, g.latency_p95, 3, "", std::nullopt);
    std::printf(
        "\nWine's other processes (%.0f: wineserver, explorer, services and the like)\n"
        "over the same spans, beside each program:\n\n",
        game.wine_processes);
    const figures& bw = bare.wine;
    const figures& gw = game.wine;
    // Wine's own rows carry no target: they are given for comparison only.
    row("idle CPU (schedstat), % of core", bw.idle_percent_ns, gw.idle_percent_ns, 3, "",
        std::nullopt, false);
    row("idle wake-ups a second", bw.idle_wakeups, gw.idle_wakeups, 2, "", std::nullopt, false);
    row("private dirty memory, MB", bw.private_dirty_mb, gw.private_dirty_mb, 2, "", std::nullopt);
    row("proportional set (PSS), MB", bw.pss_mb, gw.pss_mb, 1, "", std::nullopt);
    std::printf(
        "\nStart-up runs from just before fork to the first board (the game) or to the\n"
        "first picture painted (the bare window); Wine's process start is the bare\n"
        "window's exec to its first line, written as main begins.\n");
}

}  // namespace

void run_windows(const options& opt) {
    // One desktop serves every run, so both programs meet the same running Wine processes.
    winharness::desktop wine;
    const program bare{"Win32 window", opt.windows_reference, output_kind::line};
    const program game{"game (Wine)", opt.windows_game, output_kind::board};
    // A first start of each, not counted: the first program a new desktop
    // runs loads what every later one finds in memory.
    {
        // A shortened copy, so that opt keeps its full counts for the measured runs.
        options warm = opt;
        warm.presses = 2;
        warm.idle_seconds = 1;
        measure_under_wine(wine, bare, warm);
        measure_under_wine(wine, game, warm);
    }
    std::vector<windows_run> bare_runs, game_runs;
    // Alternating the two spreads any drift in the machine's load over both, where running one
    // after the other would charge it to one.
    for (int n = 1; n <= opt.runs; ++n) {
        bare_runs.push_back(measure_under_wine(wine, bare, opt));
        print_windows_run("Win32 window", n, bare_runs.back());
        game_runs.push_back(measure_under_wine(wine, game, opt));
        print_windows_run("game (Wine)", n, game_runs.back());
    }
    std::fprintf(stderr, "\n");
    print_windows_table(summarise_windows(bare_runs), summarise_windows(game_runs), opt);
}

}  // namespace bench
