// The game and the reference under a private headless sway (wharness),
// pressed through wayvnc's virtual pointer. Their answers on screen are not
// timed: the pixels reach the output only when sway next draws a frame (60
// a second on its headless output), and can be read back only through grim
// (a process and a whole capture each look, some 18 ms) or wayvnc (at most
// 30 frames a second), which would time the compositor's frames and the
// reader rather than the program.
#include "wayland.h"

#include <cstdio>
#include <string>
#include <thread>

namespace bench {

run_result measure_wayland(wharness::compositor& sway, const program& prog, const options& opt) {
    run_result r;
    const auto exec_time = clock_type::now();
    xharness::process p({prog.path}, sway.client_env());

    // Read straight away: where the board is already in the pipe by the
    // time the driver looks, the figure would be the driver's.
    std::vector<std::string> first_board;
    if (prog.output == output_kind::board) {
        auto board = read_output(p, prog.output);
        if (!board) fail(prog.name + " under Wayland: no first board\n" + p.stderr_text());
        r.first_output_ms = ms_between(exec_time, clock_type::now());
        first_board = *board;
    }
    const std::optional<wharness::view> window = sway.wait_view(p.pid(), start_timeout);
    if (!window) fail(prog.name + " under Wayland: the window never showed\n" + p.stderr_text());
    // The pointer takes the output's device pixels.
    const xharness::rect on_screen = sway.device_pixels(window->surface);
    const int scale = sway.scale();
    auto on_output = [&](point at) {
        return point{on_screen.x + at.x * scale, on_screen.y + at.y * scale};
    };

    // As on X: the pointer over the window through the idle time.
    const std::vector<point> points = press_points(first_board);
    const point first = on_output(points[0]);
    sway.pointer_event(0, first.x, first.y);
    std::this_thread::sleep_for(settle_time);
    measure_idle(p.pid(), opt, r);

    r.latency_ms.reserve(static_cast<std::size_t>(opt.presses));
    {
        answer_reader reader(p, prog.output);
        for (int i = 0; i < opt.presses; ++i) {
            const point at = on_output(points[static_cast<std::size_t>(i) % points.size()]);
            sway.pointer_event(0, at.x, at.y);
            std::this_thread::sleep_for(press_gap(opt, i));
            reader.arm();
            sway.pointer_event(1, at.x, at.y);
            const auto sent = clock_type::now();
            const auto answered = reader.answered();
            sway.pointer_event(0, at.x, at.y);
            if (!answered)
                fail(prog.name + " under Wayland: no answer to press " + std::to_string(i + 1));
            r.latency_ms.push_back(ms_between(sent, *answered));
        }
    }

    measure_footprint(p.pid(), r);
    sway.swaymsg({"[pid=" + std::to_string(p.pid()) + "]", "kill"});
    expect_end(prog, p);
    return r;
}

run_result measure_own_bar(const std::vector<xharness::env_change>& env, const program& game,
                           const options& opt) {
    run_result r;
    const auto exec_time = clock_type::now();
    xharness::process p({game.path}, env);
    if (!read_output(p, game.output))
        fail(game.name + " with its own title bar: no first board\n" + p.stderr_text());
    r.first_output_ms = ms_between(exec_time, clock_type::now());
    std::this_thread::sleep_for(settle_time);
    measure_idle(p.pid(), opt, r);
    measure_footprint(p.pid(), r);
    p.kill();
    return r;
}

void warm_up(const std::vector<xharness::env_change>& env, const program& game) {
    xharness::process p({game.path}, env);
    if (!read_output(p, game.output))
        fail(game.name + " with its own title bar: no first board\n" + p.stderr_text());
    p.kill();
}

void print_wayland_table(const on_displays& game, const on_displays& reference) {
    const figures& x11 = game.x11;
    const figures& wayland = game.wayland;
    std::printf("\nThe game under X11 (Xvfb) and under Wayland (headless sway, no GPU)\n\n");
    std::printf("%-31s %10s %10s %7s   %s\n", "", "X11", "Wayland", "ratio", "target");
    row("private dirty memory, MB", x11.private_dirty_mb, wayland.private_dirty_mb, 2,
        "ratio <= 1.15", wayland.private_dirty_mb <= 1.15 * x11.private_dirty_mb);
    row("peak RSS (VmHWM), MB", x11.peak_mb, wayland.peak_mb, 1, "ratio <= 1.2",
        wayland.peak_mb <= 1.2 * x11.peak_mb);
    row("start-up to first board, ms", x11.first_output_ms, wayland.first_output_ms, 1,
        "ratio <= 1.2", wayland.first_output_ms <= 1.2 * x11.first_output_ms);
    row("threads", x11.threads, wayland.threads, 0, "no more than X11",
        wayland.threads <= x11.threads, false);
    row("idle wake-ups a second", x11.idle_wakeups, wayland.idle_wakeups, 2, "Wayland <= 1",
        wayland.idle_wakeups <= 1.0, false);
    row("idle CPU (schedstat), % of core", x11.idle_percent_ns, wayland.idle_percent_ns, 3,
        "Wayland <= 0.5 %", wayland.idle_percent_ns <= 0.5, false);
    row("EGL, GL or Mesa libraries", static_cast<double>(x11.gl_libraries.size()),
        static_cast<double>(wayland.gl_libraries.size()), 0, "none under Wayland",
        wayland.gl_libraries.empty(), false);
    row("decoration libraries", static_cast<double>(x11.decoration_libraries.size()),
        static_cast<double>(wayland.decoration_libraries.size()), 0, "none under Wayland",
        wayland.decoration_libraries.empty(), false);
    // Through XTest on X, through wayvnc and sway's virtual pointer under
    // Wayland: the game's ratio is that of the two paths as much as its
    // own, and the reference's tells which.
    row("press to printout median, ms", x11.latency_median, wayland.latency_median, 3, "",
        std::nullopt);
    row("press to printout p95, ms", x11.latency_p95, wayland.latency_p95, 3, "", std::nullopt);
    row("press to printout max, ms", x11.latency_max, wayland.latency_max, 3, "", std::nullopt);
    row("  the reference's median, ms", reference.x11.latency_median,
        reference.wayland.latency_median, 3, "", std::nullopt);

    auto list = [](const char* display, const std::set<std::string>& names) {
        std::printf("\nEGL, GL and Mesa libraries the game maps under %s:", display);
        if (names.empty()) std::printf(" none");
        for (const std::string& name : names) std::printf(" %s", name.c_str());
    };
    list("X11", x11.gl_libraries);
    list("Wayland", wayland.gl_libraries);
    std::printf(
        "\n\nPresses go through XTest on X11 and through wayvnc's virtual pointer under\n"
        "Wayland. Press to screen is not measured under Wayland.\n");
}

void print_own_bar_table(const figures& x11, const figures& weston, const figures& mutter) {
    std::printf(
        "\nThe game under X11 (Xvfb), and under weston and GNOME's mutter (headless, no\n"
        "GPU), which draw no frames: the window's own title bar\n\n");
    std::printf("%-31s %10s %10s %7s %10s %7s\n", "", "X11", "weston", "ratio", "mutter", "ratio");
    auto line = [](const char* what, double a, double b, double c, int decimals, bool ratios) {
        std::printf("%-31s %10s %10s %7s %10s %7s\n", what, number(a, decimals).c_str(),
                    number(b, decimals).c_str(), ratios ? ratio(b, a).c_str() : "-",
                    number(c, decimals).c_str(), ratios ? ratio(c, a).c_str() : "-");
    };
    line("private dirty memory, MB", x11.private_dirty_mb, weston.private_dirty_mb,
         mutter.private_dirty_mb, 2, true);
    line("peak RSS (VmHWM), MB", x11.peak_mb, weston.peak_mb, mutter.peak_mb, 1, true);
    line("start-up to first board, ms", x11.first_output_ms, weston.first_output_ms,
         mutter.first_output_ms, 1, true);
    line("threads", x11.threads, weston.threads, mutter.threads, 0, false);
    line("idle wake-ups a second", x11.idle_wakeups, weston.idle_wakeups, mutter.idle_wakeups, 2,
         false);
    line("decoration libraries", static_cast<double>(x11.decoration_libraries.size()),
         static_cast<double>(weston.decoration_libraries.size()),
         static_cast<double>(mutter.decoration_libraries.size()), 0, false);
}

}  // namespace bench
