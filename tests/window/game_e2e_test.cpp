// The game from end to end in a real window: pexalin on a private Xvfb,
// played through XTest presses, watched through its printouts and its pixels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "board_view.h"
#include "clearing.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using xharness::image;
using xharness::process;
using namespace board_view;

// For whatever a loaded machine may take: a wait that ends as soon as its
// condition holds, bounded only so that a fault fails instead of hanging.
constexpr auto generous = 20s;
// The win message stays six seconds before the next game starts.
constexpr auto win_message = 6s;

// The counter box and the pixel row below it, which the digits may reach.
std::vector<std::uint32_t> counter(const image& shot) {
    std::vector<std::uint32_t> box;
    for (int y = 140; y <= 160; ++y)
        for (int x = 250; x < 390; ++x) box.push_back(shot.at(x, y));
    return box;
}

bool blank(const std::vector<std::uint32_t>& box) {
    return std::all_of(box.begin(), box.end(), [](std::uint32_t p) { return p == black; });
}

// Polls the window until it shows what want says of shot, which holds the
// last screenshot.
bool watch(Display* x, Window window, image& shot, const std::function<bool()>& want) {
    return xharness::wait_until(
        [&] {
            shot = xharness::screenshot(x, window);
            return want();
        },
        generous);
}

// The board the window shows, where it shows one whole: every pixel as
// shows has it.
std::optional<board> shown_board(const image& shot) {
    board b;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) b.tab[r][c] = shot.at(25 + 50 * c, 25 + 50 * r) == yellow;
    if (!shows(shot, b)) return std::nullopt;
    return b;
}

// The game in window plays: it shows its first board, and a press flips
// the cell pressed and its neighbours on the screen and counts on the
// counter. Where prints, each board also comes as a printout, and the
// window shows the one printed.
testing::AssertionResult plays(Display* x, Window window, process& game, bool prints) {
    image shot;
    auto see = [&](const std::function<bool()>& want) { return watch(x, window, shot, want); };
    std::optional<board> now;
    if (prints) {
        const std::string first = next_printout(game, generous);
        if (!well_formed(first))
            return testing::AssertionFailure() << "the first printout is \"" << first << "\"\n"
                                               << game.stderr_text();
        now = parse(first);
    }
    // As in a whole game, the first picture means the moment the window
    // takes focus, when a press may be lost, has passed.
    if (!see([&] {
            if (!prints) now = shown_board(shot);
            return now && shows(shot, *now) && !blank(counter(shot));
        }))
        return testing::AssertionFailure() << "the window never showed the first board\n"
                                           << (now ? text(*now) : "") << game.stderr_text();
    const auto count = counter(shot);

    const int r = 1, c = 3;
    xharness::press_left(x, window, 50 * c + 25, 50 * r + 25);
    now = pressed(*now, r, c);
    if (prints) {
        const std::string printout = next_printout(game, generous);
        if (printout != text(*now))
            return testing::AssertionFailure()
                   << "after a press on (" << r << ", " << c << ") printed\n"
                   << printout << "not\n"
                   << text(*now) << game.stderr_text();
    }
    if (!see([&] { return shows(shot, *now) && counter(shot) != count; }))
        return testing::AssertionFailure()
               << "the board or the counter did not follow the press on (" << r << ", " << c << ")";
    return testing::AssertionSuccess();
}

TEST(Game, ResetsWinsAndStartsAgainInARealWindow) {
    xharness::server x_server;
    Display* x = x_server.connection();
    process game({PEXALIN_PATH}, {{"DISPLAY", x_server.display()}});
    const Window window = xharness::find_window(x, game.pid(), generous);
    ASSERT_NE(window, None) << "the game's window never showed\n" << game.stderr_text();

    image shot;
    auto see = [&](const std::function<bool()>& want) { return watch(x, window, shot, want); };

    const std::string first = next_printout(game, generous);
    ASSERT_TRUE(well_formed(first)) << first << game.stderr_text();
    board now = parse(first);
    // Pressing earlier may be lost as the window takes focus; the first
    // picture means that moment has passed.
    ASSERT_TRUE(see([&] { return shows(shot, now) && !blank(counter(shot)); }))
        << "the window never showed the first board\n"
        << first;
    const auto zero = counter(shot);
    auto last_count = zero;

    // A press inset pixels right of and below the cell's corner, its
    // printout, and unless it wins, the board and a changed counter on the
    // screen.
    auto play = [&](int r, int c, int inset, bool wins) -> testing::AssertionResult {
        xharness::press_left(x, window, 50 * c + inset, 50 * r + inset);
        now = pressed(now, r, c);
        const std::string printout = next_printout(game, generous);
        if (printout != text(now))
            return testing::AssertionFailure()
                   << "after a press on (" << r << ", " << c << ") printed\n"
                   << printout << "not\n"
                   << text(now);
        if (wins) return testing::AssertionSuccess();
        if (!see([&] { return shows(shot, now) && counter(shot) != last_count; }))
            return testing::AssertionFailure()
                   << "the board or the counter did not follow the press on (" << r << ", " << c
                   << ")";
        last_count = counter(shot);
        return testing::AssertionSuccess();
    };
    // Ten presses that cancel out in pairs: the counter gets two digits, and
    // a box not cleared would show them around the next game's 0. Off the
    // centres, so that no press of the solution after them comes close
    // enough to make a double-click.
    auto ten_moves = [&] {
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(play(i % 2 * 4, i % 2 * 4, 10, false));
    };

    ten_moves();
    ASSERT_FALSE(HasFatalFailure());
    xharness::press_left(x, window, 320, 15);
    const std::string after_reset = next_printout(game, generous);
    ASSERT_TRUE(well_formed(after_reset)) << after_reset;
    now = parse(after_reset);
    ASSERT_TRUE(see([&] { return shows(shot, now) && counter(shot) == zero; }))
        << "RESET did not show a new game with the counter at 0 alone\n"
        << after_reset;
    last_count = zero;

    ten_moves();
    ASSERT_FALSE(HasFatalFailure());
    const auto presses = clearing(now.tab);
    ASSERT_TRUE(presses && !presses->empty()) << text(now);
    std::chrono::steady_clock::time_point winning_press;
    for (std::size_t i = 0; i < presses->size(); ++i) {
        const bool wins = i + 1 == presses->size();
        if (wins) winning_press = std::chrono::steady_clock::now();
        ASSERT_TRUE(play((*presses)[i] / 5, (*presses)[i] % 5, 25, wins));
    }

    ASSERT_TRUE(see([&] { return shows_win(shot); })) << "no \"YOU WIN!\" on the screen";
    const auto final_count = counter(shot);
    EXPECT_FALSE(blank(final_count)) << "the counter is gone during the win message";
    EXPECT_NE(final_count, last_count) << "the counter missed the winning move";
    EXPECT_NE(final_count, zero) << "the counter was reset before the win message ended";

    const std::string next = next_printout(game, win_message + generous);
    // A lower bound, which no load can break: the press went out before the
    // game could see it.
    EXPECT_GE(std::chrono::steady_clock::now() - winning_press, win_message)
        << "the next game came before the win message's time was up";
    ASSERT_TRUE(well_formed(next)) << "no new game after the win\n" << next;
    EXPECT_TRUE(see([&] { return shows(shot, parse(next)) && counter(shot) == zero; }))
        << "the new game's board or its counter at 0 alone did not show\n"
        << next;

    xharness::close_window(x, window);
    EXPECT_EQ(game.wait(generous), std::optional<int>(0));
    EXPECT_EQ(game.pending_stdout(), "") << "printed without a board drawing";
    EXPECT_EQ(game.stderr_text(), "");
}

// A screen 30 bits deep, on which SDL has no plain software surface.
TEST(Game, PlaysOnA30BitScreen) {
    xharness::server x_server("640x480x30");
    Display* x = x_server.connection();
    process game({PEXALIN_PATH}, {{"DISPLAY", x_server.display()}});
    const Window window = xharness::find_window(x, game.pid(), generous);
    ASSERT_NE(window, None) << "the game's window never showed\n" << game.stderr_text();
    EXPECT_TRUE(plays(x, window, game, true));
    xharness::close_window(x, window);
    EXPECT_EQ(game.wait(generous), std::optional<int>(0));
    EXPECT_EQ(game.stderr_text(), "");
}

// What /proc says descriptor fd of process pid is: the file it is open
// on, and its access mode (O_RDONLY, O_WRONLY or O_RDWR).
std::string open_on(pid_t pid, int fd) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n < 0 ? "(closed)" : std::string(target, static_cast<std::size_t>(n));
}

int access_mode(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string field, value;
    while (info >> field >> value)
        if (field == "flags:") return static_cast<int>(std::stol(value, nullptr, 8)) & O_ACCMODE;
    return -1;
}

// Started with some of its standard streams closed, the game would give
// their numbers to the first files it opens, its font and its X
// connections, and then print its boards into one of those. It must open
// /dev/null in their place, read-only for input and write-only for
// output, and leave the open ones as they were.
struct closed_streams_case {
    const char* name;
    std::vector<int> closed;
};
void PrintTo(const closed_streams_case& c, std::ostream* out) { *out << c.name; }

class StartedWithStreamsClosed : public testing::TestWithParam<closed_streams_case> {};

TEST_P(StartedWithStreamsClosed, PlaysWithTheNullDeviceInTheirPlace) {
    const std::vector<int>& closed = GetParam().closed;
    auto is_closed = [&](int fd) {
        return std::find(closed.begin(), closed.end(), fd) != closed.end();
    };
    xharness::server x_server;
    Display* x = x_server.connection();
    process game({PEXALIN_PATH}, {{"DISPLAY", x_server.display()}}, closed);
    const Window window = xharness::find_window(x, game.pid(), generous);
    ASSERT_NE(window, None) << "the game's window never showed\n" << game.stderr_text();
    ASSERT_TRUE(plays(x, window, game, !is_closed(1)));

    for (int fd = 0; fd < 3; ++fd) {
        SCOPED_TRACE(testing::Message() << "descriptor " << fd);
        // The harness gives an open standard input /dev/null too.
        if (fd == 0 || is_closed(fd)) {
            EXPECT_EQ(open_on(game.pid(), fd), "/dev/null");
            EXPECT_EQ(access_mode(game.pid(), fd), fd == 0 ? O_RDONLY : O_WRONLY);
        } else {
            EXPECT_EQ(open_on(game.pid(), fd).rfind("pipe:", 0), 0u) << open_on(game.pid(), fd);
        }
    }
    // Written into the game's standard error from outside, this reaches
    // the harness only through the very pipe the harness gave it.
    std::string through_stderr;
    if (!is_closed(2)) {
        through_stderr = "written into the game's descriptor 2\n";
        const std::string link = "/proc/" + std::to_string(game.pid()) + "/fd/2";
        const int fd = open(link.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, through_stderr.data(), through_stderr.size()),
                  static_cast<ssize_t>(through_stderr.size()));
        close(fd);
    }

    xharness::close_window(x, window);
    EXPECT_EQ(game.wait(generous), std::optional<int>(0));
    EXPECT_EQ(game.pending_stdout(), "") << "printed without a board drawing";
    EXPECT_EQ(game.stderr_text(), through_stderr);
}

INSTANTIATE_TEST_SUITE_P(, StartedWithStreamsClosed,
                         testing::Values(closed_streams_case{"Input", {0}},
                                         closed_streams_case{"Output", {1}},
                                         closed_streams_case{"Error", {2}},
                                         closed_streams_case{"AllThree", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
