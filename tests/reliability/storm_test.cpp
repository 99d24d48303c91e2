// Storms of endings on the real game: runs in a window on a private Xvfb,
// each ended at a random moment of its first second while presses arrive,
// many of them after a win; ended by the close box, by the loss of the X
// server, by another program destroying its window or by a signal.
// Whatever ends a run, it must leave on standard output nothing but whole
// printouts of the board, and end as that ending has it: status 0 at a
// close, 1 and a line of its own when the display or the window is lost,
// killed by the very signal that was sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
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
    return xharness::game_environment({{"DISPLAY", display}});
}

// How the runs of a storm end, and what each must then leave.
struct ending {
    std::string name;
    // Ends the run of game, whose window is window.
    std::function<void(const xharness::process& game, Window window)> act;
    int status = 0;     // exit status, or 128 + the number of the signal that ended it
    std::string error;  // all of standard error
};

enum class ended { before_any_press, during_play, during_win };

struct run_report {
    bool ran = false;  // the game's window showed and the ending was sent
    ended when = ended::before_any_press;
    int presses = 0;
    std::size_t printouts = 0;
    bool pipe_was_full = false;  // the game was held inside a printout
    bool cut = false;            // standard output is more than whole printouts
    std::optional<int> status;
    std::size_t error_lines = 0;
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

// One run, ended end_after its window appeared. From its first picture
// on, the game is pressed. Where it is to win, on the cells that clear its
// board, each once the printout of the one before has come, and after the
// win at a pace, into the win message. Else on random cells, as fast as
// the X server takes them, with its output left unread: the small pipe
// fills and the game spends its time inside a printout, which is where the
// ending must not cut it. The output is read again as soon as the ending
// is sent, long before the layer would give up on a game stuck writing.
run_report storm_run(xharness::server& server, const ending& end, bool to_win,
                     milliseconds end_after, std::mt19937& random) {
    SCOPED_TRACE(end.name);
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
    const auto end_at = clock_type::now() + end_after;

    std::string out;  // standard output as read so far
    board lines;      // of the printout being read
    std::vector<board> seen;
    bool shown = false;  // the first picture is on the screen
    bool won = false;    // a dark board was printed before the ending was sent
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
        if (now >= end_at) break;
        if (!shown && !seen.empty()) {
            shown = shows(xharness::screenshot(x, window), seen.front());
            if (shown) clearing_cells = clearing_presses(seen.front());
        }
        if (shown && !to_win) {
            press(any_cell());
            std::this_thread::sleep_until(std::min(end_at, now + flood_pace));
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
        auto wake = end_at;
        if (!shown) wake = std::min(wake, now + poll_step);
        if (won) wake = std::min(wake, next_press);
        const auto line =
            game.read_line(std::max(poll_step, std::chrono::ceil<milliseconds>(wake - now)));
        if (!line) {
            if (game.wait(0ms)) break;  // ended before its ending: a fault the checks report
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
    if (!game.wait(0ms)) end.act(game, window);
    report.ran = true;
    report.status = game.wait(generous);
    out += game.pending_stdout();

    EXPECT_EQ(report.status, std::optional<int>(end.status));
    EXPECT_EQ(game.stderr_text(), end.error);
    report.error_lines = static_cast<std::size_t>(
        std::count(game.stderr_text().begin(), game.stderr_text().end(), '\n'));
    const printouts p = parse(out);
    EXPECT_EQ(p.fault, "") << "standard output:\n" << out;
    report.cut = !p.fault.empty();
    report.printouts = p.boards.size();
    // All but the first printout were left in the pipe.
    report.pipe_was_full = !to_win && out.size() >= pipe_bytes;
    if (!p.boards.empty() && dark(p.boards.back())) {
        report.when = ended::during_win;
    } else if (report.presses > 0) {
        report.when = ended::during_play;
    }
    // An ending during the win message ends the run there: the next game,
    // six seconds on, never starts.
    if (won) {
        EXPECT_EQ(report.when, ended::during_win) << "standard output:\n" << out;
    }
    return report;
}

template <typename key>
std::string tally(const std::map<key, int>& counts) {
    std::string text;
    for (const auto& [value, count] : counts)
        text += (text.empty() ? "" : ", ") + std::to_string(value) + " (" + std::to_string(count) +
                " runs)";
    return text;
}

// A storm of runs, each ended at a random moment of the first second after
// its window showed; one_run plays run number run and ends it end_after
// its window showed. Every run is played, even after a fault, and the line
// that sums the storm up counts the faults too.
void storm(
    const std::string& name, int runs,
    const std::function<run_report(int run, milliseconds end_after, std::mt19937&)>& one_run) {
    const unsigned seed = std::random_device()();
    std::cout << name << ": seed " << seed << "\n";
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 999);

    int counts[3] = {};
    int held = 0;
    int cut = 0;
    int presses = 0;
    std::size_t printed = 0;
    std::map<int, int> statuses;
    std::map<std::size_t, int> error_lines;
    for (int run = 1; run <= runs; ++run) {
        const milliseconds end_after(moment(random));
        SCOPED_TRACE(testing::Message() << "run " << run << " of seed " << seed << ", ended "
                                        << end_after.count() << " ms after its window showed");
        const run_report r = one_run(run, end_after, random);
        if (!r.ran) return;
        ++counts[static_cast<int>(r.when)];
        held += r.pipe_was_full;
        cut += r.cut;
        presses += r.presses;
        printed += r.printouts;
        ++statuses[r.status.value_or(-1)];
        ++error_lines[r.error_lines];
    }
    std::cout << name << ": " << runs << " runs; " << cut
              << " cut a printout; exit statuses (128 + signal): " << tally(statuses)
              << "; lines on standard error: " << tally(error_lines) << "; " << counts[0]
              << " ended before any press, " << counts[1] << " during play, " << counts[2]
              << " during the win message; " << held
              << " with the game held inside a printout by a full pipe; " << presses << " presses, "
              << printed << " printouts in all\n";
    // Otherwise the storm missed what it is for.
    EXPECT_GT(counts[1], 0) << "no run ended during play";
    EXPECT_GT(counts[2], 0) << "no run ended during the win message";
}

TEST(CloseStorm, EveryRunEndsWithStatusZeroAndWholePrintouts) {
    xharness::server server;
    const ending close{"closed by its close box",
                       [&](const xharness::process&, Window window) {
                           xharness::close_window(server.connection(), window);
                       },
                       0, ""};
    storm("close storm", 50, [&](int run, milliseconds end_after, std::mt19937& random) {
        return storm_run(server, close, run % 2 == 0, end_after, random);
    });
}

// The X server goes away under the game, as at the end of a session: a
// server of its own for each run.
TEST(LostDisplayStorm, EveryRunEndsWithStatusOneOneLineAndWholePrintouts) {
    storm("lost display storm", 20, [](int run, milliseconds end_after, std::mt19937& random) {
        xharness::server server;
        const ending lost{"its X server ended",
                          [&](const xharness::process&, Window) { server.kill(); }, 1,
                          "pexalin: lost the connection to display " + server.display() + "\n"};
        return storm_run(server, lost, run % 2 == 0, end_after, random);
    });
}

// Another program destroys the game's window, as xdotool windowclose does:
// the game cannot play on without it, and says why.
TEST(DestroyedWindowStorm, EveryRunEndsWithStatusOneOneLineAndWholePrintouts) {
    xharness::server server;
    const ending destroyed{"its window destroyed by another program",
                           [&](const xharness::process&, Window window) {
                               xharness::destroy_window(server.connection(), window);
                           },
                           1, "pexalin: the window was destroyed by another program\n"};
    storm("destroyed window storm", 20, [&](int run, milliseconds end_after, std::mt19937& random) {
        return storm_run(server, destroyed, run % 2 == 0, end_after, random);
    });
}

// A logout, Ctrl+C in the terminal, kill: the shell and the parent must see
// the signal that ended the game.
TEST(SignalStorm, EveryRunEndsByItsSignalWithWholePrintouts) {
    xharness::server server;
    storm("signal storm", 20, [&](int run, milliseconds end_after, std::mt19937& random) {
        const int sent = std::array{SIGTERM, SIGINT, SIGHUP}[run % 3];
        const ending by_signal{
            std::string("sent ") + sigabbrev_np(sent),
            [sent](const xharness::process& game, Window) { ::kill(game.pid(), sent); }, 128 + sent,
            ""};
        return storm_run(server, by_signal, run % 2 == 0, end_after, random);
    });
}

// Started with hangups ignored, as nohup starts it, the game keeps them
// ignored and plays on.
TEST(Signals, AHangupIgnoredFromTheStartStaysIgnored) {
    xharness::server server;
    Display* x = server.connection();
    xharness::process game({"/usr/bin/nohup", PEXALIN_PATH}, game_env(server.display()));
    const Window window = xharness::find_window(x, game.pid(), generous);
    ASSERT_NE(window, None) << game.stderr_text();
    board first;
    for (int row = 0; row < 5; ++row) first.push_back(game.read_line(generous).value_or(""));
    ASSERT_EQ(game.read_line(generous), std::optional<std::string>(""));
    ASSERT_TRUE(xharness::wait_until([&] { return shows(xharness::screenshot(x, window), first); },
                                     generous));

    ASSERT_EQ(::kill(game.pid(), SIGHUP), 0);
    // Its answer to a press, after the hangup, shows it still plays: an
    // ending would have taken the game's turn.
    xharness::press_left(x, window, 125, 125);
    for (int row = 0; row < 6; ++row)
        ASSERT_TRUE(game.read_line(generous)) << "no printout after the hangup, row " << row + 1;
    xharness::close_window(x, window);
    EXPECT_EQ(game.wait(generous), std::optional<int>(0));
    EXPECT_EQ(game.stderr_text(), "");
}

// The reader of the game's output goes away: the game ends by SIGPIPE, as
// any program that prints does, though a broken X connection raises the
// same signal and must not end it so.
TEST(Signals, AGameWhoseOutputIsNoLongerReadEndsByABrokenPipe) {
    xharness::server server;
    xharness::process shell(
        {"/bin/bash", "-c", "\"$0\" | true; exit \"${PIPESTATUS[0]}\"", PEXALIN_PATH},
        game_env(server.display()));
    EXPECT_EQ(shell.wait(generous), std::optional<int>(128 + SIGPIPE));
    EXPECT_EQ(shell.stderr_text(), "");
}

}  // namespace
