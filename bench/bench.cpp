// The benchmark: runs the game and the two reference programs (a bare SDL
// window, and the same on Xlib alone) in turn on one private Xvfb and
// prints one table of what a player feels from each (idle CPU and wake-ups,
// press latency to the printout and to the screen, start-up, memory) and
// the game's ratio to each reference. With --wayland it runs both
// under a private headless sway as well (wayland.cpp), and prints a second
// table of the game on each display, and the game under a private headless
// weston and mutter, where it draws its own title bar, with a third. With
// --windows it runs the game built for Windows and a bare Win32 window
// under Wine instead (windows.cpp); with --web its page beside a bare page
// in headless Chromium (web.cpp).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "wayland.h"
#ifdef WEB_GAME_PATH
#include "web.h"
#endif
#ifdef WINDOWS_GAME_PATH
#include "windows.h"
#endif
#include "xharness.h"

namespace {

using namespace bench;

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

// The pixel watched for the answer on screen: in the pressed cell (the
// game's cell, the reference's square of the same place) and clear of the
// pointer, which Xvfb draws into its picture.
point watched_pixel(point pressed) { return {pressed.x / 50 * 50 + 44, pressed.y / 50 * 50 + 6}; }

// What a desktop at dpi writes for its programs: Xft.dpi in the root
// window's RESOURCE_MANAGER, as xrdb does. The benchmark's own connection
// stays open, so the server keeps it.
void set_desktop_dpi(Display* x, double dpi) {
    const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    XSync(x, False);
}

// bus: the session bus's address, as a desktop session gives its programs.
run_result measure(const xharness::server& server, const std::string& bus, const program& prog,
                   const options& opt) {
    Display* x = server.connection();
    discard_events(x);
    run_result r;

    // The game follows the desktop's scale, here the Xft.dpi that a desktop
    // set to it writes among the X resources; the references, plain
    // windows, do not, and stay at 1.
    const double scale = prog.output == output_kind::board ? opt.scale : 1;
    set_desktop_dpi(x, 96 * opt.scale);
    std::vector<xharness::env_change> env{
        {"DISPLAY", server.display()}, {"WAYLAND_DISPLAY", {}}, {"DBUS_SESSION_BUS_ADDRESS", bus}};
    auto device = [scale](point p) {
        return point{static_cast<int>(std::floor(p.x * scale + 0.5)),
                     static_cast<int>(std::floor(p.y * scale + 0.5))};
    };
    const auto exec_time = clock_type::now();
    xharness::process p({prog.path}, env);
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
    mouse.move_to(device(points[0]));
    std::this_thread::sleep_for(settle_time);
    measure_idle(p.pid(), opt, r);

    r.latency_ms.reserve(static_cast<std::size_t>(opt.presses));
    r.screen_ms.reserve(static_cast<std::size_t>(opt.presses));
    {
        answer_reader reader(p, prog.output);
        screen_watch screen(x, w);
        for (int i = 0; i < opt.presses; ++i) {
            const point at = points[static_cast<std::size_t>(i) % points.size()];
            const point watched = device(watched_pixel(at));
            mouse.move_to(device(at));
            std::this_thread::sleep_for(press_gap(opt, i));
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

    measure_footprint(p.pid(), r);
    xharness::close_window(x, w);
    expect_end(prog, p);
    return r;
}

// ---- the table ----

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
        "%d runs of each program%s, alternating; each figure is the median over runs;\n"
        "%d presses a run, %d to %d ms apart; idle over %d s\n\n",
        opt.runs, opt.wayland ? " on each display" : "", opt.presses, opt.gap_ms - gap_spread_ms,
        opt.gap_ms + gap_spread_ms, opt.idle_seconds);
    if (opt.scale != 1)
        std::printf(
            "the desktop at scale %g (Xft.dpi %g): the game's window %g times the drawing "
            "area\n\n",
            opt.scale, 96 * opt.scale, opt.scale);
}

// The X11 table: the bare SDL window, the floor on Xlib alone and the game,
// with the game's ratio to each of the two.
struct x11_figures {
    const figures& sdl;
    const figures& xlib;
    const figures& game;
};

void x11_row(const char* what, double sdl, double xlib, double game, int decimals,
             const std::string& target, std::optional<bool> met, bool with_ratio = true) {
    std::printf("%-31s %10s %10s %10s %6s %6s   %-36s %s\n", what, number(sdl, decimals).c_str(),
                number(xlib, decimals).c_str(), number(game, decimals).c_str(),
                with_ratio ? ratio(game, sdl).c_str() : "-",
                with_ratio ? ratio(game, xlib).c_str() : "-", target.c_str(),
                !met   ? ""
                : *met ? "met"
                       : "MISSED");
}

// What shows as 0.00: the idle targets are none at all, at the table's
// precision.
bool none(double v) { return v < 0.005; }

void print_table(const x11_figures& f, const options& opt) {
    const figures& sdl = f.sdl;
    const figures& xlib = f.xlib;
    const figures& game = f.game;
    std::printf("%-31s %10s %10s %10s %6s %6s   %s\n", "", "SDL window", "Xlib floor", "game",
                "/SDL", "/Xlib", "target");
    // The latency targets hold at a player's pace; faster presses are a
    // stress, with no target.
    const bool players_pace = opt.gap_ms == player_gap_ms;
    // Beside the floor as well: what the layer adds to a bare Xlib window.
    auto latency_met = [&](double game_ms, double sdl_ms, double xlib_ms) -> std::optional<bool> {
        if (!players_pace) return std::nullopt;
        return game_ms < 1.0 && game_ms <= sdl_ms && game_ms <= 1.3 * xlib_ms;
    };
    const std::string latency_target = players_pace ? "< 1 ms, <= 1.0 x SDL, <= 1.3 x Xlib" : "";
    x11_row("idle CPU, % of one core", sdl.idle_percent, xlib.idle_percent, game.idle_percent, 2,
            "game 0.00 %", none(game.idle_percent), false);
    x11_row("  (from schedstat, finer)", sdl.idle_percent_ns, xlib.idle_percent_ns,
            game.idle_percent_ns, 3, "", std::nullopt, false);
    x11_row("idle wake-ups a second", sdl.idle_wakeups, xlib.idle_wakeups, game.idle_wakeups, 2,
            "game 0", none(game.idle_wakeups), false);
    x11_row("press to printout median, ms", sdl.latency_median, xlib.latency_median,
            game.latency_median, 3, latency_target,
            latency_met(game.latency_median, sdl.latency_median, xlib.latency_median));
    x11_row("press to printout p95, ms", sdl.latency_p95, xlib.latency_p95, game.latency_p95, 3, "",
            std::nullopt);
    x11_row("press to printout max, ms", sdl.latency_max, xlib.latency_max, game.latency_max, 3, "",
            std::nullopt);
    x11_row("press to screen median, ms", sdl.screen_median, xlib.screen_median, game.screen_median,
            3, latency_target,
            latency_met(game.screen_median, sdl.screen_median, xlib.screen_median));
    x11_row("press to screen p95, ms", sdl.screen_p95, xlib.screen_p95, game.screen_p95, 3, "",
            std::nullopt);
    x11_row("press to screen max, ms", sdl.screen_max, xlib.screen_max, game.screen_max, 3, "",
            std::nullopt);
    x11_row("start-up to window mapped, ms", sdl.mapped_ms, xlib.mapped_ms, game.mapped_ms, 1, "",
            std::nullopt);
    // The references print no board: the window mapped is their first
    // picture's signal, the one the game's first board is held to.
    x11_row(
        "start-up to first board, ms", sdl.mapped_ms, xlib.mapped_ms, game.first_output_ms, 1,
        "<= 0.85 x SDL, <= 4 x Xlib",
        game.first_output_ms <= 0.85 * sdl.mapped_ms && game.first_output_ms <= 4 * xlib.mapped_ms);
    x11_row("peak RSS (VmHWM), MB", sdl.peak_mb, xlib.peak_mb, game.peak_mb, 1, "<= 2.5 x Xlib",
            game.peak_mb <= 2.5 * xlib.peak_mb);
    x11_row("private dirty memory, MB", sdl.private_dirty_mb, xlib.private_dirty_mb,
            game.private_dirty_mb, 2, "<= 1.0 x SDL, <= 3 x Xlib",
            game.private_dirty_mb <= sdl.private_dirty_mb &&
                game.private_dirty_mb <= 3 * xlib.private_dirty_mb);
    x11_row("proportional set (PSS), MB", sdl.pss_mb, xlib.pss_mb, game.pss_mb, 1, "",
            std::nullopt);
    std::printf(
        "\nThe references print no board: their start-up to the first board is their\n"
        "window mapped, the same figure as the row above.\n");
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench [--runs N] [--presses N] [--gap MS | --fast] [--idle SECONDS]\n"
                 "             [--cpus N] [--wayland | --windows | --web] [--scale S]\n"
                 "             [--game PATH] [--reference PATH] [--floor PATH] [--page PATH]\n"
                 "  --gap MS  presses MS +- 5 ms apart (default 150, a fast player's pace)\n"
                 "  --fast    presses 3 to 13 ms apart (--gap 8), faster than anyone plays\n"
                 "  --cpus N  run everything (Xvfb too) on the first N processors\n"
                 "  --wayland the game also under a private headless sway, and a table\n"
                 "            of it under X11 and under Wayland; and under weston and mutter,\n"
                 "            where it draws its own title bar (no presses there)\n"
                 "  --scale S the desktop at scale S (1 to 4; 1.25, 1.5 too): Xft.dpi 96 S\n"
                 "            for the game on X11, the output's scale under Wayland (a whole\n"
                 "            number there)\n"
                 "  --windows in place of the rest, the game built for Windows beside a\n"
                 "            bare Win32 window, under Wine, and what Wine's own processes\n"
                 "            cost beside them\n"
                 "  --web     in place of the rest, the game's page beside a bare page in\n"
                 "            headless Chromium at a device scale of S; --page PATH, the\n"
                 "            game's page at PATH\n");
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
        if (arg == "--wayland") {
            opt.wayland = true;
            continue;
        }
        if (arg == "--windows") {
            opt.windows = true;
            continue;
        }
        if (arg == "--web") {
            opt.web = true;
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
            else if (arg == "--scale")
                opt.scale = std::stod(value);
            else if (arg == "--cpus")
                opt.cpus = std::stoi(value);
            else if (arg == "--game")
                opt.game = value;
            else if (arg == "--reference")
                opt.reference = value;
            else if (arg == "--floor")
                opt.floor = value;
            else if (arg == "--page")
                opt.web_game = value;
            else
                usage();
        } catch (const std::logic_error&) {
            usage();
        }
    }
    if (opt.runs < 1 || opt.presses < 1 || opt.idle_seconds < 1 || opt.cpus < 0 ||
        opt.gap_ms < gap_spread_ms || !(opt.scale >= 1 && opt.scale <= 4) ||
        (opt.wayland && opt.scale != std::floor(opt.scale)) ||
        (opt.windows && (opt.wayland || opt.scale != 1)) ||
        (opt.web && (opt.wayland || opt.windows)))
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
    // The programs were most likely linked a moment ago: until the kernel
    // has written them out, their pages in the page cache are dirty, and
    // /proc counts every such page a program maps alone as its own private
    // dirty memory (some 0.2 MB of the game's, run to run, before this).
    sync();
    try {
        if (opt.cpus > 0) limit_processors(opt.cpus);
        if (opt.web) {
#ifdef WEB_GAME_PATH
            print_machine(opt);
            run_web(opt);
            return 0;
#else
            fail("built without the game's page (PEXALIN_WEB_TESTS)");
#endif
        }
        if (opt.windows) {
#ifdef WINDOWS_GAME_PATH
            print_machine(opt);
            run_windows(opt);
            return 0;
#else
            fail("built without the Windows programs (PEXALIN_WINE_TESTS)");
#endif
        }
        xharness::server server;
        Display* x = server.connection();
        XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
        // A session bus of the benchmark's own, as a desktop has one: SDL
        // connects to one whatever it is asked for, and where none is named
        // it launches one through the X server (where dbus-launch is
        // installed), which would time that launch rather than the window.
        xharness::process bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
        const std::optional<std::string> bus_address = bus.read_line(start_timeout);
        if (!bus_address) fail("no session bus: " + bus.stderr_text());

        const program reference{"reference", opt.reference, output_kind::line};
        const program xlib_floor{"Xlib floor", opt.floor, output_kind::line};
        const program game{"game", opt.game, output_kind::board};
        std::vector<run_result> ref_runs, floor_runs, game_runs, ref_wayland_runs,
            game_wayland_runs, game_weston_runs, game_mutter_runs;
        // Alternating, so that a machine that grows busier or quieter during
        // the benchmark weighs on both programs, and both displays, alike.
        for (int n = 1; n <= opt.runs; ++n) {
            ref_runs.push_back(measure(server, *bus_address, reference, opt));
            print_run("reference", n, ref_runs.back());
            floor_runs.push_back(measure(server, *bus_address, xlib_floor, opt));
            print_run("Xlib floor", n, floor_runs.back());
            game_runs.push_back(measure(server, *bus_address, game, opt));
            print_run("game", n, game_runs.back());
            if (!opt.wayland) continue;
            // A sway of its own for each round, as each test under Wayland
            // has, so that every round's windows meet a compositor in the
            // same state, and none lives through the whole benchmark.
            wharness::compositor sway(static_cast<int>(opt.scale));
            ref_wayland_runs.push_back(measure_wayland(sway, reference, opt));
            print_run("reference, Wayland", n, ref_wayland_runs.back());
            game_wayland_runs.push_back(measure_wayland(sway, game, opt));
            print_run("game, Wayland", n, game_wayland_runs.back());
            // And where the window draws its own title bar.
            {
                tharness::weston weston(static_cast<int>(opt.scale));
                game_weston_runs.push_back(measure_own_bar(weston.client_env(), game, opt));
                print_run("game, weston", n, game_weston_runs.back());
            }
            // A fresh mutter's first client came to its first board some 80
            // ms later than the next one (92 against 14 ms here), on
            // mutter's side: a first game, not measured, takes that.
            tharness::mutter mutter(static_cast<int>(opt.scale));
            warm_up(mutter.client_env(), game);
            game_mutter_runs.push_back(measure_own_bar(mutter.client_env(), game, opt));
            print_run("game, mutter", n, game_mutter_runs.back());
        }
        std::fprintf(stderr, "\n");
        print_machine(opt);
        const figures sdl = summarise(ref_runs), xlib = summarise(floor_runs),
                      played = summarise(game_runs);
        print_table({sdl, xlib, played}, opt);
        if (opt.wayland) {
            print_wayland_table({played, summarise(game_wayland_runs)},
                                {sdl, summarise(ref_wayland_runs)});
            print_own_bar_table(played, summarise(game_weston_runs), summarise(game_mutter_runs));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
