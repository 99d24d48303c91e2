// The benchmark in the browser: the game's page and the bare page
// (reference_web.html) opened in turn from file:// in one headless
// Chromium through the tests' harness, and one table of what a player
// feels from each: the load to the first board, the press to the printout
// on the console, the main thread's busy share while idle, and the
// WebAssembly memory and JS heap.
#include "web.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "webharness.h"

namespace bench {

namespace {

using webharness::chromium;
using webharness::json;

struct web_run {
    double first_ms = NAN;              // navigation sent to the first board (or line)
    std::vector<double> latency_ms;     // to the answer's last line
    std::vector<double> first_line_ms;  // to its first
    double idle_percent = 0;            // of the main thread, from TaskDuration
    double wasm_mib = 0;                // every WebAssembly.Memory's buffer
    double js_heap_mib = 0;             // the JS heap in use
};

// Every WebAssembly memory a page makes or is given by a module it
// instantiates, kept as it comes, by a script that runs before the page's
// own: the page's script keeps its memory where no one outside can look.
constexpr char memory_watch[] = R"js((() => {
    const memories = new Set();
    window.__bench_wasm_memories = memories;
    const Memory = WebAssembly.Memory;
    WebAssembly.Memory = new Proxy(Memory, {
        construct(target, args) {
            const m = Reflect.construct(target, args);
            memories.add(m);
            return m;
        }
    });
    const keep = (result) => {
        const instance = result.instance || result;
        for (const e of Object.values(instance.exports))
            if (e instanceof Memory) memories.add(e);
        return result;
    };
    for (const name of ['instantiate', 'instantiateStreaming']) {
        const original = WebAssembly[name];
        if (original) WebAssembly[name] = (...args) => original(...args).then(keep);
    }
})())js";

double wasm_memory_mib(chromium& browser) {
    const json bytes = browser.evaluate(
        "[...window.__bench_wasm_memories].reduce((sum, m) => sum + m.buffer.byteLength, 0)");
    return bytes.get<double>() / (1024 * 1024);
}

web_run measure_page(chromium& browser, const std::string& url, output_kind kind,
                     const options& opt) {
    web_run r;
    const auto sent = clock_type::now();
    browser.open(url);
    std::vector<std::string> first_board;
    for (int lines = kind == output_kind::board ? 6 : 1; lines > 0; --lines) {
        const auto m = browser.next_console(output_timeout);
        if (!m) fail(url + ": no first output");
        if (kind == output_kind::board && lines > 1) first_board.push_back(m->text);
        r.first_ms = ms_between(sent, m->received);
    }

    std::this_thread::sleep_for(settle_time);
    const double before = browser.task_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idle_seconds));
    r.idle_percent = (browser.task_seconds() - before) / opt.idle_seconds * 100;

    const std::vector<point> points = press_points(first_board);
    const double scale = browser.scale();
    for (int i = 0; i < opt.presses; ++i) {
        const point at = points[static_cast<std::size_t>(i) % points.size()];
        std::this_thread::sleep_for(press_gap(opt, i));
        // The middle of the drawing pixel's block of device pixels.
        const auto pressed = browser.click((std::floor(at.x * scale + 0.5) + 0.5) / scale,
                                           (std::floor(at.y * scale + 0.5) + 0.5) / scale);
        std::optional<webharness::console_message> last;
        for (int lines = kind == output_kind::board ? 6 : 1; lines > 0; --lines) {
            last = browser.next_console(output_timeout);
            if (!last) fail(url + ": no answer to press " + std::to_string(i + 1));
            if (r.first_line_ms.size() == r.latency_ms.size())
                r.first_line_ms.push_back(ms_between(pressed, last->received));
        }
        r.latency_ms.push_back(ms_between(pressed, last->received));
    }
    r.wasm_mib = wasm_memory_mib(browser);
    // What the heap holds, not what a collection would free.
    browser.call("HeapProfiler.collectGarbage");
    r.js_heap_mib = browser.call("Runtime.getHeapUsage")["usedSize"].get<double>() / (1024 * 1024);
    return r;
}

void print_web_run(const char* label, int n, const web_run& r) {
    std::fprintf(stderr,
                 "bench: %-10s run %d: first output %.1f ms, press to printout median %.3f ms "
                 "(p95 %.3f), idle %.3f %%, WebAssembly %.2f MiB, JS heap %.2f MiB\n",
                 label, n, r.first_ms, median(r.latency_ms), percentile(r.latency_ms, 0.95),
                 r.idle_percent, r.wasm_mib, r.js_heap_mib);
}

struct web_figures {
    double first_ms, latency_median, latency_p95, first_line_median, idle_percent, wasm_mib,
        js_heap_mib;
};

web_figures summarise_web(const std::vector<web_run>& runs) {
    std::vector<double> first, latency, p95, first_line, idle, wasm, heap;
    for (const web_run& r : runs) {
        first.push_back(r.first_ms);
        latency.push_back(median(r.latency_ms));
        p95.push_back(percentile(r.latency_ms, 0.95));
        first_line.push_back(median(r.first_line_ms));
        idle.push_back(r.idle_percent);
        wasm.push_back(r.wasm_mib);
        heap.push_back(r.js_heap_mib);
    }
    return {median(first), median(latency), median(p95), median(first_line),
            median(idle),  median(wasm),    median(heap)};
}

}  // namespace

void run_web(const options& opt) {
    chromium browser;
    browser.set_scale(opt.scale);
    browser.call("Page.addScriptToEvaluateOnNewDocument", {{"source", memory_watch}});
    const std::string version =
        browser.browser_call("Browser.getVersion")["product"].get<std::string>();
    const std::string bare_url = webharness::file_url(opt.web_reference);
    const std::string game_url = webharness::file_url(opt.web_game);
    // A first load of each, not counted: the first page a browser opens
    // loads what every later one finds in memory.
    {
        options warm = opt;
        warm.presses = 2;
        warm.idle_seconds = 1;
        measure_page(browser, bare_url, output_kind::line, warm);
        measure_page(browser, game_url, output_kind::board, warm);
    }
    std::vector<web_run> bare_runs, game_runs;
    for (int n = 1; n <= opt.runs; ++n) {
        bare_runs.push_back(measure_page(browser, bare_url, output_kind::line, opt));
        print_web_run("bare page", n, bare_runs.back());
        game_runs.push_back(measure_page(browser, game_url, output_kind::board, opt));
        print_web_run("game page", n, game_runs.back());
    }
    std::fprintf(stderr, "\n");
    const web_figures b = summarise_web(bare_runs), g = summarise_web(game_runs);
    std::printf(
        "\nIn headless Chromium (%s), from file:// at a device scale of %g, medians of %d\n"
        "runs each, %d presses a run %d to %d ms apart, idle over %d s:\n\n",
        version.c_str(), opt.scale, opt.runs, opt.presses, opt.gap_ms - gap_spread_ms,
        opt.gap_ms + gap_spread_ms, opt.idle_seconds);
    std::printf("%-31s %10s %10s %7s   %s\n", "", "bare page", "game", "ratio", "target");
    // Idle is met where the game is no busier at the table's precision.
    row("idle main thread, % busy", b.idle_percent, g.idle_percent, 3, "no more than bare",
        g.idle_percent <= b.idle_percent + 0.0005, false);
    row("load to first board, ms", b.first_ms, g.first_ms, 1, "ratio <= 2",
        g.first_ms <= 2 * b.first_ms);
    row("press to printout median, ms", b.latency_median, g.latency_median, 3, "ratio <= 1.5",
        g.latency_median <= 1.5 * b.latency_median);
    row("press to printout p95, ms", b.latency_p95, g.latency_p95, 3, "", std::nullopt);
    row("press to first line median, ms", b.first_line_median, g.first_line_median, 3, "",
        std::nullopt);
    row("WebAssembly memory, MiB", b.wasm_mib, g.wasm_mib, 2, "game <= 4 at scale 1",
        opt.scale == 1 ? std::optional<bool>(g.wasm_mib <= 4) : std::nullopt, false);
    row("JS heap used, MiB", b.js_heap_mib, g.js_heap_mib, 2, "", std::nullopt);
    std::printf(
        "\nThe load runs from the navigation sent to the first board's last line on\n"
        "the console (the bare page's one line); a press, from the mouse press sent\n"
        "to the answer's last console line read back, through the DevTools pipe (the\n"
        "game's answer is six lines, each a message of its own; the first line's\n"
        "figure is its first).\n");
}

}  // namespace bench
