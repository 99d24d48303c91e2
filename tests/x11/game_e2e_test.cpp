// The game from end to end in a real window: pexalin on a private Xvfb,
// played through XTest presses, watched through its printouts and its pixels;
// also at the scale the desktop asks for, set as a desktop sets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "address_space.h"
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
    // takes focus, when a press may be lost, has passed. Without printouts
    // the first board is read off the screen, where each drawing call shows
    // at once: the grid before the cells, and the cells one by one. It is
    // taken once two pictures a tenth of a second apart show the same.
    std::optional<std::string> settling;
    if (!see([&] {
            if (!prints) {
                const std::optional<board> seen = shown_board(shot);
                const std::optional<std::string> seen_text =
                    seen ? std::optional<std::string>(text(*seen)) : std::nullopt;
                const bool settled = seen_text && seen_text == settling;
                settling = seen_text;
                if (!settled) {
                    std::this_thread::sleep_for(100ms);
                    return false;
                }
                now = seen;
            }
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

// A screen 30 bits deep: the picture's 8-bit channels drawn in software
// as 10-bit ones, with no GL renderer for it.
TEST(Game, PlaysOnA30BitScreenWithoutGL) {
    xharness::server x_server("640x480x30");
    Display* x = x_server.connection();
    process game({PEXALIN_PATH}, {{"DISPLAY", x_server.display()}});
    const Window window = xharness::find_window(x, game.pid(), generous);
    ASSERT_NE(window, None) << "the game's window never showed\n" << game.stderr_text();
    EXPECT_TRUE(plays(x, window, game, true));
    // Nothing that renders: no SDL, GL or EGL, no Mesa driver or buffer
    // manager, no LLVM for one.
    std::ifstream maps("/proc/" + std::to_string(game.pid()) + "/maps");
    for (std::string line; std::getline(maps, line);)
        for (const char* gl :
             {"libSDL2", "libGL", "libEGL", "_dri.so", "libLLVM", "libglapi", "libgbm"})
            EXPECT_EQ(line.find(gl), std::string::npos) << line;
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

// ---- short of address space ----

// One X server for the games that end before they open a window.
xharness::server& shared_server() {
    static xharness::server server;
    return server;
}

// Where a thread of the layer's cannot start, the game says so in one line
// and ends with status 1, before its first printout: never by SIGABRT, with
// libstdc++'s two lines, out of std::terminate.
class ShortOfAddressSpace : public testing::TestWithParam<address_space::limit> {};

TEST_P(ShortOfAddressSpace, EndsWithOneLineWhereAThreadCannotStart) {
    if (address_space::sanitized) GTEST_SKIP() << "a sanitizer build starts under no such limit";
    process game(address_space::limited(PEXALIN_PATH, GetParam()),
                 {{"DISPLAY", shared_server().display()}});
    if (game.read_line(generous)) GTEST_SKIP() << "the game plays under this limit here";
    game.wait(generous);
    if (address_space::not_loaded(game)) GTEST_SKIP() << game.stderr_text();
    EXPECT_TRUE(address_space::ended_with_one_line(game, generous));
    EXPECT_NE(game.stderr_text().find("thread"), std::string::npos) << game.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(, ShortOfAddressSpace,
                         testing::ValuesIn(address_space::no_room_for_a_thread),
                         [](const auto& info) { return std::string(info.param.name); });

// Every 100 KiB from the least limit at which the loader starts the game to
// the first at which it plays, all of the start is short of something in
// turn (the threads' stacks, fontconfig, FreeType, the X connection, the
// picture): the game plays, or says why not in one line with status 1,
// never ends by a signal. In batches, for the sweep's hundred-odd runs.
TEST(StartShortOfAddressSpace, EveryLimitPlaysOrEndsWithOneLine) {
    if (address_space::sanitized) GTEST_SKIP() << "a sanitizer build starts under no such limit";
    const address_space::sweep s = address_space::sweep_limits(
        PEXALIN_PATH, xharness::game_environment({{"DISPLAY", shared_server().display()}}), 100, 16,
        generous);
    address_space::expect_every_run_ends_well(s, "under Xvfb");
}

// At the desktop's scale of 4, the window thread makes the canvas 16 times
// as large as it opens the window. Under 36,000 to 40,000 KiB (measured on
// Debian 12) there is room for the game at 1 but not for that canvas and
// its image.
TEST(ShortOfAddressSpaceAtScaleFour, EndsWithOneLineWhereTheCanvasCannotBeHad) {
    if (address_space::sanitized) GTEST_SKIP() << "a sanitizer build starts under no such limit";
    process game(address_space::limited(PEXALIN_PATH, {"", 38000}),
                 {{"DISPLAY", shared_server().display()}, {"GDK_SCALE", "4"}});
    if (game.read_line(generous)) GTEST_SKIP() << "the game plays under this limit here";
    game.wait(generous);
    if (address_space::not_loaded(game)) GTEST_SKIP() << game.stderr_text();
    EXPECT_TRUE(address_space::ended_with_one_line(game, generous));
    EXPECT_NE(game.stderr_text().find("memory"), std::string::npos) << game.stderr_text();
}

// ---- at the desktop's scale ----

constexpr int width = 390, height = 250;

// Room for the window at scale 2, wholly on the screen: X gives no pixels
// of a window's part beyond the screen's edge.
const char* const large_screen = "1280x1024x24";

// The RESET label's box, in drawing pixels, with a margin around the ink
// of its letters at every scale.
constexpr int label_x0 = 270, label_y0 = 5, label_x1 = 370, label_y1 = 35;

// The label's ink, at the device pixels of the label's box in a picture at
// a scale of scale120 / 120, from the box's top-left device pixel: every
// pixel not of the black box under the letters.
using ink_map = std::vector<std::vector<bool>>;

ink_map label_ink(const image& shot, int scale120) {
    const int left = block_start(label_x0, scale120), top = block_start(label_y0, scale120);
    ink_map ink;
    for (int Y = top; Y < block_start(label_y1, scale120); ++Y) {
        ink.emplace_back();
        for (int X = left; X < block_start(label_x1, scale120); ++X)
            ink.back().push_back(shot.at(X, Y) != black);
    }
    return ink;
}

// How far device pixel v of the label's box lies from the block of pixel u
// of the label at scale 1, on the axis on which the label begins at
// drawing pixel origin.
int off_block(int v, int u, int origin, int scale120) {
    const int from = block_start(origin + u, scale120) - block_start(origin, scale120);
    const int to = block_start(origin + u + 1, scale120) - block_start(origin, scale120);
    return v < from ? from - v : v >= to ? v - to + 1 : 0;
}

// Whether ink holds a pixel (x, y) for which wanted(x, y) holds.
template <typename Wanted>
bool any_ink(const ink_map& ink, Wanted wanted) {
    for (std::size_t y = 0; y < ink.size(); ++y)
        for (std::size_t x = 0; x < ink[y].size(); ++x)
            if (ink[y][x] && wanted(static_cast<int>(x), static_cast<int>(y))) return true;
    return false;
}

// How many pixels of the label's ink at scale lie farther than within
// device pixels from every block that the ink at scale 1 covers, once
// enlarged; and how many pixels of the ink at 1 have no ink at scale that
// near their block. Text drawn at the device pixels lies where the text of
// one pixel a drawing pixel lies, to the rounding of each glyph's place.
std::pair<long, long> ink_strays(const ink_map& at_one, const ink_map& at_scale, int scale120,
                                 int within) {
    auto near = [&](int X, int Y, int x, int y) {
        return off_block(X, x, label_x0, scale120) <= within &&
               off_block(Y, y, label_y0, scale120) <= within;
    };
    long from_scale = 0, from_one = 0;
    for (std::size_t Y = 0; Y < at_scale.size(); ++Y)
        for (std::size_t X = 0; X < at_scale[Y].size(); ++X)
            from_scale += at_scale[Y][X] && !any_ink(at_one, [&](int x, int y) {
                              return near(static_cast<int>(X), static_cast<int>(Y), x, y);
                          });
    for (std::size_t y = 0; y < at_one.size(); ++y)
        for (std::size_t x = 0; x < at_one[y].size(); ++x)
            from_one += at_one[y][x] && !any_ink(at_scale, [&](int X, int Y) {
                            return near(X, Y, static_cast<int>(x), static_cast<int>(y));
                        });
    return {from_scale, from_one};
}

// The box around a label's ink, from its box's top-left pixel: columns
// [x0, x1), rows [y0, y1).
struct box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
box ink_box(const ink_map& ink) {
    box b{1 << 20, 1 << 20, -1, -1};
    for (std::size_t y = 0; y < ink.size(); ++y)
        for (std::size_t x = 0; x < ink[y].size(); ++x)
            if (ink[y][x]) {
                b.x0 = std::min(b.x0, static_cast<int>(x));
                b.y0 = std::min(b.y0, static_cast<int>(y));
                b.x1 = std::max(b.x1, static_cast<int>(x) + 1);
                b.y1 = std::max(b.y1, static_cast<int>(y) + 1);
            }
    return b;
}

// How far, at most, an edge of the box around the label's ink at a scale
// of scale120 / 120 lies from that edge at scale 1 times the scale, in
// device pixels.
double box_offset(const ink_map& at_one, const ink_map& at_scale, int scale120) {
    const box one = ink_box(at_one), scaled = ink_box(at_scale);
    const double f = scale120 / 120.0;
    // Both in device pixels of the window, from its corner.
    auto x_off = [&](int u, int X) {
        return std::abs((label_x0 + u) * f - (block_start(label_x0, scale120) + X));
    };
    auto y_off = [&](int u, int Y) {
        return std::abs((label_y0 + u) * f - (block_start(label_y0, scale120) + Y));
    };
    return std::max({x_off(one.x0, scaled.x0), x_off(one.x1, scaled.x1), y_off(one.y0, scaled.y0),
                     y_off(one.y1, scaled.y1)});
}

// How many device pixels of the board area are of none of the board's
// three colours: the blends of a picture shrunk or enlarged with
// filtering.
long blended_board_pixels(const image& shot, int scale120) {
    long blended = 0;
    for (int Y = 0; Y < block_start(250, scale120); ++Y)
        for (int X = 0; X < block_start(250, scale120); ++X) {
            const std::uint32_t p = shot.at(X, Y);
            blended += p != black && p != yellow && p != grey;
        }
    return blended;
}

// The board b at a scale of scale120 / 120: the window of its size
// (390 x 250 times the scale, rounded with halves up), and every drawing
// pixel of the board area a whole block of the colour shows wants, its
// edges where block_start puts them, so that a grid line is one or more
// whole device pixels wide and no pixel blends two colours.
bool shows_at(const image& shot, int scale120, const board& b) {
    return shot.width == block_start(width, scale120) &&
           shot.height == block_start(height, scale120) &&
           mixed_blocks120(shot, scale120, 0, 0, 250, 250) == 0 &&
           shows(one_per_block120(shot, scale120), b);
}

// The game on a private Xvfb of its own, on which the test plays the
// desktop: its X resources, and GDK_SCALE in the game's environment.
class DesktopScale : public testing::Test {
protected:
    DesktopScale() : x_server(large_screen), x(x_server.connection()) {}

    // Merges the resource lines into the display's, as a desktop's login
    // scripts do. The harness's connection stays open meanwhile, so that
    // Xvfb keeps them (it resets when its last client leaves).
    void merge_resources(const std::string& lines) {
        char path[] = "/tmp/scale-e2e-resources-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        // Removed however the test leaves, a throw from the harness included.
        const std::unique_ptr<char, int (*)(const char*)> remove_file(path, unlink);
        std::ofstream(path) << lines;
        process run({XRDB_PATH, "-nocpp", "-merge", path}, {{"DISPLAY", x_server.display()}});
        ASSERT_EQ(run.wait(generous), std::optional<int>(0)) << run.stderr_text();
        ASSERT_EQ(run.stderr_text(), "");
    }

    // Starts the game with GDK_SCALE as given (unset where none), and
    // finds its window.
    void start(const char* gdk_scale = nullptr) {
        std::optional<std::string> scale_variable;
        if (gdk_scale) scale_variable = gdk_scale;
        game = std::make_unique<process>(
            std::vector<std::string>{PEXALIN_PATH},
            std::vector<xharness::env_change>{{"DISPLAY", x_server.display()},
                                              {"GDK_SCALE", scale_variable}});
        window = xharness::find_window(x, game->pid(), generous);
        ASSERT_NE(window, None) << "the game's window never showed\n" << game->stderr_text();
    }

    // Reads the first printout and waits for the window to show its board
    // at a scale of scale120 / 120, with the counter.
    void see_first_board(int scale120) {
        const std::string first = next_printout(*game, generous);
        ASSERT_TRUE(well_formed(first)) << first << game->stderr_text();
        now = parse(first);
        ASSERT_TRUE(watch(x, window, shot,
                          [&] {
                              return shows_at(shot, scale120, now) &&
                                     !blank(counter(one_per_block120(shot, scale120)));
                          }))
            << "the window never showed the first board at scale " << scale120 << " / 120\n"
            << first << "it is " << shot.width << " x " << shot.height << ", with "
            << blended_board_pixels(shot, scale120) << " blended pixels on the board";
    }

    // The RESET label's ink of a game on this display as it is now, with
    // nothing set: at one pixel a drawing pixel.
    void label_at_scale_one(ink_map& ink) {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(see_first_board(120));
        ink = label_ink(shot, 120);
        end_game();
    }

    // Closes the window: the game ends there, as it should, with nothing
    // more to say.
    void end_game() {
        xharness::close_window(x, window);
        EXPECT_EQ(game->wait(generous), std::optional<int>(0));
        EXPECT_EQ(game->pending_stdout(), "") << "printed without a board drawing";
        EXPECT_EQ(game->stderr_text(), "");
        game.reset();
    }

    xharness::server x_server;
    Display* x;
    std::unique_ptr<process> game;
    Window window = None;
    board now;
    image shot;
};

// What the desktop has set, and the scale in 120ths the game must draw at
// (180 is 1.5). Neither source set, or one that asks for 1, leaves the
// window as it always was.
struct desktop_case {
    const char* name;
    const char* resources;  // merged by xrdb; nullptr: none
    const char* gdk_scale;  // in the game's environment; nullptr: unset
    int scale120;
};
void PrintTo(const desktop_case& c, std::ostream* out) { *out << c.name; }

class AtTheDesktopsScale : public DesktopScale, public testing::WithParamInterface<desktop_case> {};

TEST_P(AtTheDesktopsScale, TheWindowIsThatManyTimesTheDrawingAndDrawnAtItsPixels) {
    const desktop_case& c = GetParam();
    ink_map ink_at_one;
    // Taken before the desktop's settings, which would apply to it too.
    if (c.scale120 > 120) {
        ASSERT_NO_FATAL_FAILURE(label_at_scale_one(ink_at_one));
    }
    if (c.resources) {
        ASSERT_NO_FATAL_FAILURE(merge_resources(c.resources));
    }
    ASSERT_NO_FATAL_FAILURE(start(c.gdk_scale));

    const xharness::rect at = xharness::geometry(x, window);
    EXPECT_EQ(at.x, 0);
    EXPECT_EQ(at.y, 0);
    ASSERT_EQ(at.width, block_start(width, c.scale120));
    ASSERT_EQ(at.height, block_start(height, c.scale120));

    if (c.scale120 == 120) {
        EXPECT_TRUE(plays(x, window, *game, true));
    } else {
        ASSERT_NO_FATAL_FAILURE(see_first_board(c.scale120));
        EXPECT_EQ(blended_board_pixels(shot, c.scale120), 0);
        // A glyph's edges, smoothed at the device pixels, fall inside
        // blocks: the text of one pixel a drawing pixel enlarged has none.
        EXPECT_GT(mixed_blocks120(shot, c.scale120, label_x0, label_y0, label_x1, label_y1), 20)
            << "RESET is the text of one pixel a drawing pixel, enlarged";
        const ink_map ink = label_ink(shot, c.scale120);
        // As near as a whole device pixel, and the rounding of each glyph's
        // place to a whole pixel at either size, allow.
        const int within = (c.scale120 + 119) / 120;
        const auto [from_scale, from_one] = ink_strays(ink_at_one, ink, c.scale120, within);
        EXPECT_EQ(from_scale, 0) << "pixels of RESET's ink where the label at 1 has none near";
        EXPECT_EQ(from_one, 0) << "pixels of RESET's ink at 1 with none near them at " << c.scale120
                               << " / 120";
        EXPECT_LE(box_offset(ink_at_one, ink, c.scale120), 2.0)
            << "RESET's ink is not the scale times the size of its ink at 1";
    }
    end_game();
}

INSTANTIATE_TEST_SUITE_P(, AtTheDesktopsScale,
                         testing::Values(desktop_case{"XftDpi192", "Xft.dpi: 192\n", nullptr, 240},
                                         desktop_case{"XftDpi168", "Xft.dpi: 168\n", nullptr, 210},
                                         desktop_case{"XftDpi144", "Xft.dpi: 144\n", nullptr, 180},
                                         desktop_case{"XftDpi120", "Xft.dpi: 120\n", nullptr, 150},
                                         desktop_case{"XftDpi96", "Xft.dpi: 96\n", nullptr, 120},
                                         desktop_case{"NothingSet", nullptr, nullptr, 120},
                                         desktop_case{"GdkScale2", nullptr, "2", 240}),
                         [](const auto& info) { return std::string(info.param.name); });

// A press at device pixel (X, Y) is one at the drawing pixel whose block
// holds it, the blocks' edges where block_start puts them. A cell's hit
// range is its drawing pixels 50 c + 1 to 50 c + 49, and pixel 50 c lies on
// the board between the ranges: a move on no cell. Each case presses on
// both sides of such edges; a press taken back by dividing (X times 120 /
// scale120, rounded down, or to the nearest) would land some of them on the
// wrong side.
struct press_case {
    int x, y;      // device pixels
    int row, col;  // the cell that flips; -1: none
};
struct pressed_at_scale {
    const char* name;
    const char* resources;
    int scale120;
    std::vector<press_case> presses;
};
void PrintTo(const pressed_at_scale& c, std::ostream* out) { *out << c.name; }

class PressAtTheDesktopsScale : public DesktopScale,
                                public testing::WithParamInterface<pressed_at_scale> {};

TEST_P(PressAtTheDesktopsScale, LandsOnTheDrawingPixelUnderIt) {
    const pressed_at_scale& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(merge_resources(c.resources));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(xharness::geometry(x, window).width, block_start(width, c.scale120))
        << "the window is not at scale " << c.scale120 << " / 120";
    ASSERT_NO_FATAL_FAILURE(see_first_board(c.scale120));
    auto count = counter(one_per_block120(shot, c.scale120));

    std::chrono::steady_clock::time_point answered;
    for (const press_case& p : c.presses) {
        SCOPED_TRACE(testing::Message() << "the press at (" << p.x << ", " << p.y << ")");
        // Presses next to each other are within two drawing pixels: within
        // the double-click time, the second would be a double-click, which
        // the game never takes. The press before had arrived by the time
        // its printout came.
        std::this_thread::sleep_until(answered + 600ms);
        xharness::press_left(x, window, p.x, p.y);
        if (p.row >= 0) now = pressed(now, p.row, p.col);
        const std::string printout = next_printout(*game, generous);
        answered = std::chrono::steady_clock::now();
        ASSERT_EQ(printout, text(now));
        ASSERT_TRUE(watch(x, window, shot, [&] {
            return shows_at(shot, c.scale120, now) &&
                   counter(one_per_block120(shot, c.scale120)) != count;
        })) << "the board or the counter did not follow the press";
        count = counter(one_per_block120(shot, c.scale120));
    }
    end_game();
}

INSTANTIATE_TEST_SUITE_P(, PressAtTheDesktopsScale,
                         testing::Values(
                             // At 2, (99, 50) is at (49, 25), the last pixel that counts for cell
                             // (0, 0), and (100, 50) at (50, 25), on no cell.
                             pressed_at_scale{
                                 "XftDpi192",
                                 "Xft.dpi: 192\n",
                                 240,
                                 {{250, 250, 2, 2}, {99, 50, 0, 0}, {100, 50, -1, -1}}},
                             // At 1.25, drawing pixels 49, 50 and 51 are device pixels 61 and 62,
                             // 63, and 64; 99, 100 and 101 are 124, 125 and 126. Row 2's and
                             // column 2's middle, 125, is at 156.
                             pressed_at_scale{"XftDpi120",
                                              "Xft.dpi: 120\n",
                                              150,
                                              {{62, 156, 2, 0},
                                               {63, 156, -1, -1},
                                               {64, 156, 2, 1},
                                               {156, 124, 1, 2},
                                               {156, 125, -1, -1},
                                               {156, 126, 2, 2}}},
                             // At 1.5, 49 is 74, 50 is 75 and 76, 51 is 77; 125 is at 188.
                             pressed_at_scale{"XftDpi144",
                                              "Xft.dpi: 144\n",
                                              180,
                                              {{74, 188, 2, 0},
                                               {75, 188, -1, -1},
                                               {76, 188, -1, -1},
                                               {77, 188, 2, 1},
                                               {188, 74, 0, 2},
                                               {188, 75, -1, -1},
                                               {188, 76, -1, -1},
                                               {188, 77, 1, 2}}},
                             // At 1.75, 49 is 86 and 87, 50 is 88, 51 is 89 and 90; 125 is at 219.
                             pressed_at_scale{"XftDpi168",
                                              "Xft.dpi: 168\n",
                                              210,
                                              {{87, 219, 2, 0},
                                               {88, 219, -1, -1},
                                               {89, 219, 2, 1},
                                               {219, 87, 0, 2},
                                               {219, 88, -1, -1},
                                               {219, 89, 1, 2}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The desktop's scale changed while the game plays, as a settings panel
// does: the window takes the new size, its top-left corner where it was,
// and shows the board drawn anew at the new scale, with nothing printed
// (the game knows nothing of it); a press then lands on the cell under it
// at the new scale.
class ScaleChangedWhilePlaying : public DesktopScale {
protected:
    // Waits for the window to be at scale120 and to show the board there,
    // and presses the middle of cell (row, col): each step's press on
    // another cell, far from the last, so that none makes a double-click.
    void follows(int scale120, int row, int col) {
        SCOPED_TRACE(testing::Message() << "at scale " << scale120 << " / 120");
        ASSERT_TRUE(xharness::wait_until(
            [&] {
                const xharness::rect at = xharness::geometry(x, window);
                return at.width == block_start(width, scale120) &&
                       at.height == block_start(height, scale120);
            },
            generous))
            << "the window is not at the new scale";
        const xharness::rect at = xharness::geometry(x, window);
        EXPECT_EQ(at.x, 0);
        EXPECT_EQ(at.y, 0);
        const xharness::size_limits limits = xharness::size_hints(x, window);
        EXPECT_EQ(limits.min_width, at.width);
        EXPECT_EQ(limits.max_width, at.width);
        EXPECT_EQ(limits.min_height, at.height);
        EXPECT_EQ(limits.max_height, at.height);
        ASSERT_TRUE(watch(x, window, shot,
                          [&] {
                              return shows_at(shot, scale120, now) &&
                                     blended_board_pixels(shot, scale120) == 0;
                          }))
            << "the board is not drawn at the new scale: " << blended_board_pixels(shot, scale120)
            << " blended pixels";
        EXPECT_EQ(game->read_line(100ms), std::nullopt) << "printed for a change of scale";

        xharness::press_left(x, window, block_start(50 * col + 25, scale120),
                             block_start(50 * row + 25, scale120));
        now = pressed(now, row, col);
        EXPECT_EQ(next_printout(*game, generous), text(now));
        EXPECT_TRUE(watch(x, window, shot, [&] { return shows_at(shot, scale120, now); }))
            << "the press did not show at the new scale";
    }
};

TEST_F(ScaleChangedWhilePlaying, ThroughXResources) {
    ASSERT_NO_FATAL_FAILURE(merge_resources("Xft.dpi: 96\n"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(see_first_board(120));
    const struct {
        int dpi, scale120, row, col;
    } steps[] = {{144, 180, 2, 2}, {192, 240, 0, 4}, {96, 120, 4, 0}};
    for (const auto& step : steps) {
        ASSERT_NO_FATAL_FAILURE(merge_resources("Xft.dpi: " + std::to_string(step.dpi) + "\n"));
        ASSERT_NO_FATAL_FAILURE(follows(step.scale120, step.row, step.col));
    }
    end_game();
}

TEST_F(ScaleChangedWhilePlaying, ThroughASettingsManager) {
    char path[] = "/tmp/scale-e2e-xsettingsd-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::unique_ptr<char, int (*)(const char*)> remove_file(path, unlink);
    std::ofstream(path) << "Xft/DPI " << 96 * 1024 << "\n";
    process daemon({XSETTINGSD_PATH, "-c", path}, {{"DISPLAY", x_server.display()}});
    ASSERT_TRUE(xharness::wait_until(
        [&] { return XGetSelectionOwner(x, XInternAtom(x, "_XSETTINGS_S0", False)) != None; },
        generous))
        << daemon.stderr_text();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(see_first_board(120));
    std::ofstream(path) << "Xft/DPI " << 144 * 1024 << "\n";
    ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
    ASSERT_NO_FATAL_FAILURE(follows(180, 2, 2));
    end_game();
}

}  // namespace
