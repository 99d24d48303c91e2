// A storm of closes on the real game: fifty runs in a window on a private
// Xvfb, each closed at a random moment of its first second while presses
// arrive, many of them after a win. Every run must end with status 0 and
// leave on standard output nothing but whole printouts of the board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clearing.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// For whatever a loaded machine may take; a wait ends as soon as its
// condition holds.
constexpr auto generous = 20s;
constexpr int runs = 50;
// How far apart presses come during the win message.
constexpr auto pace = 30ms;
// How far apart presses come where the game is not to win: as often as the
// X server can take them and still serve the game's window.
constexpr auto flood_pace = 1ms;
// The shortest wait for output that reads any: the harness counts time
// left in whole milliseconds.
constexpr auto poll_step = 2ms;

constexpr std::uint32_t yellow = 0xFFFF00, black = 0x000000, grey = 0x808080;

using board = std::vector<std::string>;  // five rows of five '0' or '1'

bool dark(const board& b) {
    for (const std::string& row : b)
        if (row != "00000") return false;
    return true;
}

// The printouts in out, or an explanation of where out stops being a
// sequence of whole ones.
struct printouts {
    std::vector<board> boards;
    std::string fault;
};

printouts parse(const std::string& out) {
    printouts p;
    std::size_t at = 0;
    while (at < out.size()) {
        board b;
        for (int row = 0; row < 5; ++row, at += 6) {
            const std::string line = out.substr(at, 6);
            if (line.size() < 6 || line[5] != '\n' ||
                line.substr(0, 5).find_first_not_of("01") != std::string::npos) {
                p.fault = "printout " + std::to_string(p.boards.size() + 1) + " is broken at row " +
                          std::to_string(row + 1) + ": \"" + out.substr(at, 12) + "\"";
                return p;
            }
            b.push_back(line.substr(0, 5));
        }
        if (at >= out.size() || out[at] != '\n') {
            p.fault = "printout " + std::to_string(p.boards.size() + 1) + " lacks its empty line";
            return p;
        }
        ++at;
        p.boards.push_back(b);
    }
    return p;
}

// The window shows the board b: each cell's colour at its centre, and the
// grid.
bool shows(const xharness::image& shot, const board& b) {
    if (shot.width < 250 || shot.height < 250 || shot.at(49, 25) != grey) return false;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            if (shot.at(25 + 50 * c, 25 + 50 * r) != (b[r][c] == '1' ? yellow : black))
                return false;
    return true;
}

std::vector<int> clearing_presses(const board& b) {
    int cells[5][5];
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) cells[r][c] = b[r][c] == '1';
    return clearing(cells).value_or(std::vector<int>{});
}

// The game's environment: the private display, and no second-long pause
// that ThreadSanitizer otherwise takes before a process may end.
std::vector<xharness::env_change> game_env(const std::string& display) {
    const char* tsan = std::getenv("TSAN_OPTIONS");
    return {{"DISPLAY", display},
            {"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0"}};
}

enum class closed { before_any_press, during_play, during_win };

struct run_report {
    closed when = closed::before_any_press;
    int presses = 0;
    std::size_t printouts = 0;
    bool pipe_was_full = false;  // the game was held inside a printout
};

// Gives the pipe of the child's standard output the smallest capacity, one
// page: 132 printouts.
constexpr int pipe_bytes = 4096;
bool shrink_output_pipe(pid_t pid) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool shrunk = fcntl(fd, F_SETPIPE_SZ, pipe_bytes) >= 0;
    close(fd);
    return shrunk;
}

// One run, closed close_after its window appeared. From its first picture
// on, the game is pressed. Where it is to win, on the cells that clear its
// board, each once the printout of the one before has come, and after the
// win at a pace, into the win message. Else on random cells, as fast as
// the X server takes them, with its output left unread: the small pipe
// fills and the game spends its time inside a printout, which is where the
// close must not cut it. The output is read again as soon as the close is
// sent, long before the layer would give up on a game stuck writing.
run_report storm_run(xharness::server& server, bool to_win, milliseconds close_after,
                     std::mt19937& random) {
    Display* x = server.connection();
    xharness::process game({PEXALIN_PATH}, game_env(server.display()));
    run_report report;
    if (!shrink_output_pipe(game.pid())) {
        ADD_FAILURE() << "cannot shrink the pipe of the game's output: " << std::strerror(errno);
        return report;
    }
    const Window window = xharness::find_window(x, game.pid(), generous);
    if (window == None) {
        ADD_FAILURE() << "the game's window never showed: " << game.stderr_text();
        return report;
    }
    const auto close_at = clock_type::now() + close_after;

    std::string out;  // standard output as read so far
    board lines;      // of the printout being read
    std::vector<board> seen;
    bool shown = false;  // the first picture is on the screen
    bool won = false;    // a dark board was printed before the close was sent
    std::vector<int> clearing_cells;
    int last_cell = -1;
    auto next_press = clock_type::now();

    auto press = [&](int cell) {
        last_cell = cell;
        xharness::press_left(x, window, 25 + 50 * (cell % 5), 25 + 50 * (cell / 5));
        ++report.presses;
    };
    // Never the cell just pressed, which would make a double-click.
    auto any_cell = [&] {
        int cell;
        do cell = static_cast<int>(random() % 25);
        while (cell == last_cell);
        return cell;
    };

    for (;;) {
        const auto now = clock_type::now();
        if (now >= close_at) break;
        if (!shown && !seen.empty()) {
            shown = shows(xharness::screenshot(x, window), seen.front());
            if (shown) clearing_cells = clearing_presses(seen.front());
        }
        if (shown && !to_win) {
            press(any_cell());
            std::this_thread::sleep_until(std::min(close_at, now + flood_pace));
            continue;
        }
        if (shown && won && now >= next_press) {
            press(any_cell());
            next_press = now + pace;
        } else if (shown && !won && seen.size() > static_cast<std::size_t>(report.presses) &&
                   report.presses < static_cast<int>(clearing_cells.size())) {
            // A clearing press that replaced another still queued would
            // lose the win.
            press(clearing_cells[report.presses]);
        }
        auto wake = close_at;
        if (!shown) wake = std::min(wake, now + poll_step);
        if (won) wake = std::min(wake, next_press);
        const auto line =
            game.read_line(std::max(poll_step, std::chrono::ceil<milliseconds>(wake - now)));
        if (!line) {
            if (game.wait(0ms)) break;  // ended before its close: a fault the checks report
            continue;
        }
        out += *line + "\n";
        if (!line->empty()) {
            lines.push_back(*line);
        } else {
            seen.push_back(lines);
            won = won || dark(lines);
            lines.clear();
        }
    }
    xharness::close_window(x, window);
    const auto status = game.wait(generous);
    out += game.pending_stdout();

    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_EQ(game.stderr_text(), "");
    const printouts p = parse(out);
    EXPECT_EQ(p.fault, "") << "standard output:\n" << out;
    report.printouts = p.boards.size();
    // All but the first printout were left in the pipe.
    report.pipe_was_full = !to_win && out.size() >= pipe_bytes;
    if (!p.boards.empty() && dark(p.boards.back())) {
        report.when = closed::during_win;
    } else if (report.presses > 0) {
        report.when = closed::during_play;
    }
    // Closing during the win message ends the run there: the next game,
    // six seconds on, never starts.
    if (won) {
        EXPECT_EQ(report.when, closed::during_win) << "standard output:\n" << out;
    }
    return report;
}

TEST(CloseStorm, EveryRunEndsWithStatusZeroAndWholePrintouts) {
    xharness::server server;
    const unsigned seed = std::random_device()();
    std::cout << "close storm: seed " << seed << "\n";
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 999);

    int counts[3] = {};
    int held = 0;
    int presses = 0;
    std::size_t printed = 0;
    for (int run = 1; run <= runs; ++run) {
        const milliseconds close_after(moment(random));
        SCOPED_TRACE(testing::Message() << "run " << run << " of seed " << seed << ", closed "
                                        << close_after.count() << " ms after its window showed");
        const run_report r = storm_run(server, run % 2 == 0, close_after, random);
        if (HasFailure()) return;
        ++counts[static_cast<int>(r.when)];
        held += r.pipe_was_full;
        presses += r.presses;
        printed += r.printouts;
    }
    std::cout << "close storm: " << runs << " runs, each ended with status 0 and whole printouts; "
              << counts[0] << " closed before any press, " << counts[1] << " during play, "
              << counts[2] << " during the win message; " << held
              << " with the game held inside a printout by a full pipe; " << presses << " presses, "
              << printed << " printouts in all\n";
    // Otherwise the storm missed what it is for.
    EXPECT_GT(counts[1], 0) << "no run was closed during play";
    EXPECT_GT(counts[2], 0) << "no run was closed during the win message";
}

}  // namespace
