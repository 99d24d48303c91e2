// The game's own title bar, where the compositor draws no frame: under a
// headless weston, which has no decoration manager and no input here, its
// picture and what the game asked for its window; under a headless GNOME
// mutter, which leaves the frame to the window too, its buttons, its drag
// and its menu pressed through mutter's virtual pointer, and the board
// under it played at scales 1 and 2.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "board_view.h"
#include "tharness.h"
#include "wharness.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using namespace board_view;
using wharness::message;
using xharness::process;

constexpr auto generous = 20s;

// The drawing area and the bar above it, in logical pixels; the buttons'
// centres half the bar down, the close button 16 in from the right edge,
// the minimize button to its left.
constexpr int width = 390, height = 250, bar = 32;
constexpr int close_x = width - 16, minimize_x = width - 48, button_y = bar / 2;
// A spot of the bar away from the buttons.
constexpr int caption_x = 60;

bool is(const message& m, bool request, const char* interface, const char* name) {
    return m.request == request && m.interface == interface && m.name == name;
}

// The requests of the game's log to interface.name, with their arguments.
std::vector<std::vector<std::string>> requests(const std::vector<message>& log,
                                               const char* interface, const char* name) {
    std::vector<std::vector<std::string>> found;
    for (const message& m : log)
        if (is(m, true, interface, name)) found.push_back(m.args);
    return found;
}

// The drawing area's surface (the toplevel's) and the bar's (its
// subsurface), by their ids in the log.
struct surfaces {
    std::uint32_t window = 0;
    std::uint32_t bar = 0;
};
surfaces surfaces_of(const std::vector<message>& log) {
    surfaces s;
    for (const message& m : log) {
        if (is(m, true, "xdg_wm_base", "get_xdg_surface") && m.args.size() == 2 && !s.window)
            s.window = wharness::object_id(m.args[1]);
        if (is(m, true, "wl_subcompositor", "get_subsurface") && m.args.size() == 3 &&
            wharness::object_id(m.args[2]) == s.window)
            s.bar = wharness::object_id(m.args[1]);
    }
    return s;
}

std::vector<xharness::env_change> logged(std::vector<xharness::env_change> env) {
    return xharness::game_environment(std::move(env), {{"WAYLAND_DEBUG", "1"}});
}

// What every game under a compositor that leaves the frame to it asks:
// no server-side frame, a bar above the drawing area, and the window's
// one size counting the bar.
void expect_own_frame(const std::vector<message>& log) {
    EXPECT_TRUE(requests(log, "zxdg_toplevel_decoration_v1", "set_mode").empty());
    const surfaces s = surfaces_of(log);
    ASSERT_NE(s.window, 0u) << "the game made no toplevel";
    EXPECT_NE(s.bar, 0u) << "the game made no subsurface of its window";
    const std::vector<std::string> whole{"390", std::to_string(height + bar)};
    for (const char* size : {"set_min_size", "set_max_size"}) {
        const auto asked = requests(log, "xdg_toplevel", size);
        ASSERT_FALSE(asked.empty()) << size;
        EXPECT_EQ(asked.back(), whole) << size;
    }
    const auto geometry = requests(log, "xdg_surface", "set_window_geometry");
    ASSERT_FALSE(geometry.empty());
    EXPECT_EQ(geometry.back(), (std::vector<std::string>{"0", std::to_string(-bar), "390",
                                                         std::to_string(height + bar)}));
    const auto placed = requests(log, "wl_subsurface", "set_position");
    ASSERT_FALSE(placed.empty());
    EXPECT_EQ(placed.back(), (std::vector<std::string>{"0", std::to_string(-bar)}));
}

// ---- weston: the picture ----

class WestonTitleBar : public testing::TestWithParam<int> {};

// The bar is light, 390 x 32 logical pixels at the output's scale, right
// above the drawing area, with the caption's ink in its middle and the two
// buttons at its right end. (weston's screenshots keep each pixel's unused
// byte as its alpha: the drawing area, whose pixels leave it 0, comes out
// blank, and is found by that.)
TEST_P(WestonTitleBar, IsDrawnAboveTheDrawingAreaWithItsCaptionAndButtons) {
    const int s = GetParam();
    tharness::weston weston(s);
    process game({PEXALIN_PATH}, logged(weston.client_env()));
    ASSERT_TRUE(well_formed(next_printout(game, generous))) << game.stderr_text();
    game.wait(10ms);
    expect_own_frame(wharness::protocol_log(game.stderr_text()));

    // weston has no seat here: the window is never the active one, and the
    // bar shows dimmed, #fafafa.
    constexpr std::uint32_t backdrop = 0xFFFAFAFA;
    std::optional<std::pair<int, int>> corner;
    xharness::image shot;
    ASSERT_TRUE(xharness::wait_until(
        [&] {
            shot = weston.screenshot();
            for (int y = 0; y < shot.height && !corner; ++y)
                for (int x = 0; x + width * s <= shot.width; ++x)
                    if (shot.at(x, y) == backdrop && shot.at(x + width * s - 1, y) == backdrop &&
                        (x == 0 || shot.at(x - 1, y) != backdrop)) {
                        corner = std::pair{x, y};
                        break;
                    }
            return corner.has_value();
        },
        generous))
        << "no bar of 390 logical pixels on weston's output";
    const auto [left, top] = *corner;
    ASSERT_LE(top + (bar + height) * s, shot.height);

    // The whole bar: only its light face, its border, the buttons and ink;
    // the caption's ink between its ends.
    long ink = 0, light = 0;
    for (int y = top; y < top + bar * s; ++y)
        for (int x = left; x < left + width * s; ++x) {
            const std::uint32_t p = shot.at(x, y);
            EXPECT_EQ(p >> 24, 0xFFu) << "at " << x - left << ", " << y - top;
            if ((p & 0xFF) < 0xB0 && x - left < (minimize_x - 16) * s) ++ink;
            if ((p & 0xFF) >= 0xF0) ++light;
        }
    EXPECT_GT(ink, 40L * s * s) << "no caption on the bar";
    EXPECT_GT(light, static_cast<long>(width) * bar * s * s / 2);
    // Each button a darker circle: its centre the button's grey, a pixel
    // of the bar beside it, between the buttons, the bar's.
    for (int bx : {close_x, minimize_x}) {
        const std::uint32_t centre = shot.at(left + (bx - 8) * s, top + button_y * s);
        EXPECT_LT(centre & 0xFF, 0xF0u) << "no button at " << bx;
        EXPECT_GT(centre & 0xFF, 0xC0u) << "no button at " << bx;
    }
    EXPECT_EQ(shot.at(left + (close_x - 16) * s, top + 2 * s), backdrop);
    // Its bottom row the border, a line of one logical pixel.
    EXPECT_NE(shot.at(left + 100 * s, top + bar * s - 1), backdrop);
    EXPECT_EQ(shot.at(left + 100 * s, top + (bar - 1) * s - 1), backdrop);

    // Right below: the drawing area, as wide as the bar, 250 high.
    long drawing = 0;
    for (int y = top + bar * s; y < top + (bar + height) * s; ++y)
        for (int x = left; x < left + width * s; ++x) drawing += shot.at(x, y) >> 24 == 0;
    EXPECT_EQ(drawing, static_cast<long>(width) * height * s * s);
    game.kill();
}

INSTANTIATE_TEST_SUITE_P(, WestonTitleBar, testing::Values(1, 2),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

// ---- mutter: the buttons, the drag, the menu, the board ----

// A game under mutter, and where its window is: mutter has no screenshots
// and no list of its windows for a client, so the game's own log tells
// where the pointer lands on it.
class GameUnderMutter {
public:
    // The game's log goes to a file: with it on the harness's pipe,
    // mutter 43 answered none of the window's requests after the first
    // configure, while the game waited in poll with nothing unsent (why
    // is not known; started from a shell with its log on a pipe, the game
    // was answered).
    explicit GameUnderMutter(tharness::mutter& mutter)
        : log_file_(std::filesystem::temp_directory_path() /
                    ("pexalin-mutter-game-" + std::to_string(getpid()) + "-" +
                     std::to_string(games_++) + ".log")),
          mutter_(mutter) {
        game = std::make_unique<process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", PEXALIN_PATH,
                                     log_file_.string()},
            logged(mutter.client_env()));
        first = parse(next_printout(*game, generous));
    }
    ~GameUnderMutter() {
        game->kill();
        std::error_code ignored;
        std::filesystem::remove(log_file_, ignored);
    }
    GameUnderMutter(const GameUnderMutter&) = delete;
    GameUnderMutter& operator=(const GameUnderMutter&) = delete;

    std::string log_text() const {
        std::ifstream in(log_file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<message> log() const { return wharness::protocol_log(log_text()); }

    // Where the drawing area's top-left corner lies on the monitor, in its
    // device pixels: the pointer moved onto the monitor's middle (where
    // mutter places a first window), and the position the window was told.
    // Where the drawing area's top-left corner lies on the monitor, in its
    // logical pixels: the pointer moved over the monitor (from its middle,
    // where mutter places a first window, outwards) until the window is told
    // the pointer is on it, and where.
    bool locate() {
        std::vector<std::pair<int, int>> spots{{400, 300}};
        for (int y = 20; y < 600; y += 40)
            for (int x = 20; x < 800; x += 40) spots.emplace_back(x, y);
        for (const auto& [lx, ly] : spots) {
            const int mx = lx, my = ly;
            // Two steps, a pixel apart: the window hears of them in
            // mutter's time, and the second is the pointer's place once the
            // last motion it was told lies a pixel right of the one before.
            mutter_.move_pointer(mx - 1, my);
            mutter_.move_pointer(mx, my);
            std::optional<std::pair<double, double>> at;
            bool on_bar = false;
            xharness::wait_until(
                [&] {
                    const auto l = log();
                    const surfaces s = surfaces_of(l);
                    std::uint32_t on = 0;
                    std::vector<std::pair<double, double>> told;
                    for (const message& m : l) {
                        if (is(m, false, "wl_pointer", "enter") && m.args.size() == 4) {
                            on = wharness::object_id(m.args[1]);
                            told = {{std::stod(m.args[2]), std::stod(m.args[3])}};
                        }
                        if (is(m, false, "wl_pointer", "leave")) on = 0;
                        if (on && is(m, false, "wl_pointer", "motion") && m.args.size() == 3)
                            told.emplace_back(std::stod(m.args[1]), std::stod(m.args[2]));
                    }
                    if (!on || (on != s.window && on != s.bar) || told.size() < 2) return false;
                    const auto last = told.back(), before = told[told.size() - 2];
                    if (std::abs(last.first - before.first - 1) > 0.01 ||
                        last.second != before.second)
                        return false;
                    at = last;
                    on_bar = on == s.bar;
                    return true;
                },
                spots.front() == std::pair{lx, ly} ? 300ms : 40ms);
            if (!at) continue;
            origin_x = static_cast<int>(std::lround(mx - at->first));
            origin_y = static_cast<int>(std::lround(my - (at->second - (on_bar ? bar : 0))));
            return true;
        }
        return false;
    }

    // The monitor's logical pixel of the drawing area's (x, y); a negative
    // y lies on the bar.
    std::pair<int, int> on_monitor(int x, int y) const { return {origin_x + x, origin_y + y}; }
    void press(int x, int y) {
        const auto [mx, my] = on_monitor(x, y);
        mutter_.press_left(mx, my);
    }
    void press_on_bar(int x, int y) { press(x, y - bar); }

    bool log_shows(const char* interface, const char* name) {
        return xharness::wait_until([&] { return !requests(log(), interface, name).empty(); },
                                    generous);
    }

    std::unique_ptr<process> game;
    board first;
    int origin_x = 0, origin_y = 0;

private:
    static inline int games_ = 0;
    std::filesystem::path log_file_;
    tharness::mutter& mutter_;
};

class MutterTitleBar : public testing::Test {
protected:
    static void SetUpTestSuite() { mutter = new tharness::mutter(1); }
    static void TearDownTestSuite() {
        delete mutter;
        mutter = nullptr;
    }
    void SetUp() override {
        game.emplace(*mutter);
        ASSERT_TRUE(game->locate()) << "the pointer never reached the game's window\n"
                                    << mutter->log() << game->log_text();
    }
    static tharness::mutter* mutter;
    std::optional<GameUnderMutter> game;
};
tharness::mutter* MutterTitleBar::mutter = nullptr;

// The bar is the window's own, and presses on it are no presses of the
// game's: a left press on the caption gives no printout, the next press on
// a cell gives that cell's, and presses on the board flip the cells under
// them. The pointer over the bar shows the arrow, as over the board.
TEST_F(MutterTitleBar, IsTheWindowsOwnAndGivesTheGameNoPress) {
    expect_own_frame(game->log());
    game->press_on_bar(caption_x, button_y);
    std::optional<std::string> serial;
    EXPECT_TRUE(xharness::wait_until(
        [&] {
            const auto l = game->log();
            const surfaces s = surfaces_of(l);
            for (const message& m : l) {
                if (is(m, false, "wl_pointer", "enter") && m.args.size() == 4 &&
                    wharness::object_id(m.args[1]) == s.bar)
                    serial = m.args[0];
                if (serial && is(m, true, "wl_pointer", "set_cursor") && m.args.size() == 4 &&
                    m.args[0] == *serial && wharness::object_id(m.args[1]) != 0)
                    return true;
            }
            return false;
        },
        generous))
        << (serial ? "no arrow set at the enter on the bar" : "the pointer never entered the bar");
    board now = game->first;
    for (auto [r, c] : {std::pair{2, 2}, {0, 4}, {4, 0}}) {
        game->press(c * 50 + 25, r * 50 + 25);
        now = pressed(now, r, c);
        ASSERT_EQ(next_printout(*game->game, generous), text(now))
            << "the press on " << r << ", " << c;
    }
    // Also the bar's last pixel row, right above the board.
    game->press_on_bar(120, bar - 1);
    game->press(125, 3);
    now = pressed(now, 0, 2);
    EXPECT_EQ(next_printout(*game->game, generous), text(now));
    game->game->kill();
}

// A press and release on the close button ends the game as the close does:
// status 0, its printouts whole.
TEST_F(MutterTitleBar, TheCloseButtonEndsTheGameWithStatusZero) {
    game->press(125, 125);
    ASSERT_EQ(next_printout(*game->game, generous), text(pressed(game->first, 2, 2)));
    game->press_on_bar(close_x, button_y);
    const auto status = game->game->wait(generous);
    ASSERT_TRUE(status) << "the game did not end";
    EXPECT_EQ(*status, 0) << game->game->stderr_text();
    EXPECT_TRUE(whole_printouts(game->game->pending_stdout())) << game->game->pending_stdout();
}

// The minimize button asks the compositor to minimize the window; the game
// plays on.
TEST_F(MutterTitleBar, TheMinimizeButtonMinimizes) {
    game->press_on_bar(minimize_x, button_y);
    EXPECT_TRUE(game->log_shows("xdg_toplevel", "set_minimized"));
    EXPECT_FALSE(game->game->wait(100ms)) << "the game ended";
    game->game->kill();
}

// A drag on the bar moves the window, the compositor's way: once the
// pointer has gone a few pixels with the button held, the press's serial
// is handed to xdg_toplevel.move, and the window follows the pointer.
TEST_F(MutterTitleBar, ADragOnTheBarMovesTheWindow) {
    const int x0 = game->origin_x, y0 = game->origin_y;
    const auto [mx, my] = game->on_monitor(caption_x, button_y - bar);
    mutter->move_pointer(mx, my);
    mutter->button(BTN_LEFT, true);
    mutter->move_pointer(mx + 2, my + 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(requests(game->log(), "xdg_toplevel", "move").empty())
        << "the window moved with the pointer 2 pixels from the press";
    for (int step = 1; step <= 10; ++step) {
        mutter->move_pointer(mx + 8 * step, my + 6 * step);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(game->log_shows("xdg_toplevel", "move"));
    mutter->button(BTN_LEFT, false);
    const auto moves = requests(game->log(), "xdg_toplevel", "move");
    ASSERT_EQ(moves.size(), 1u);
    ASSERT_TRUE(game->locate());
    // The compositor takes the pointer from where it is when the move
    // begins, a few pixels past the press.
    EXPECT_GT(game->origin_x, x0 + 40);
    EXPECT_LE(game->origin_x, x0 + 80);
    EXPECT_GT(game->origin_y, y0 + 30);
    EXPECT_LE(game->origin_y, y0 + 60);
    game->game->kill();
}

// A right press on the bar opens the compositor's window menu there.
TEST_F(MutterTitleBar, ARightPressOnTheBarOpensTheWindowMenu) {
    const auto [mx, my] = game->on_monitor(caption_x, button_y - bar);
    mutter->move_pointer(mx, my);
    mutter->button(BTN_RIGHT, true);
    mutter->button(BTN_RIGHT, false);
    ASSERT_TRUE(game->log_shows("xdg_toplevel", "show_window_menu"));
    const auto menu = requests(game->log(), "xdg_toplevel", "show_window_menu");
    ASSERT_EQ(menu.back().size(), 4u);
    EXPECT_EQ(menu.back()[2], std::to_string(caption_x));
    EXPECT_EQ(menu.back()[3], std::to_string(button_y - bar));
    game->game->kill();
}

// At a scale of 2 the bar and the drawing area are drawn at the monitor's
// device pixels, and presses still land on the cells under them.
TEST(MutterTitleBarAtScaleTwo, DrawsAtTheDevicePixelsAndPlays) {
    tharness::mutter mutter(2);
    GameUnderMutter game(mutter);
    ASSERT_TRUE(game.locate()) << mutter.log() << game.log_text();
    const auto l = game.log();
    const surfaces s = surfaces_of(l);
    std::vector<std::string> scales;
    for (const message& m : l)
        if (is(m, true, "wl_surface", "set_buffer_scale") && (m.id == s.window || m.id == s.bar))
            scales.push_back(std::to_string(m.id == s.bar) + ":" + m.args[0]);
    EXPECT_NE(std::find(scales.begin(), scales.end(), "0:2"), scales.end());
    EXPECT_NE(std::find(scales.begin(), scales.end(), "1:2"), scales.end());
    std::vector<std::string> sizes;
    for (const auto& b : requests(l, "wl_shm_pool", "create_buffer"))
        if (b.size() == 6) sizes.push_back(b[2] + "x" + b[3]);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), "780x500"), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), "780x64"), sizes.end());
    board now = game.first;
    for (auto [r, c] : {std::pair{1, 1}, {3, 4}}) {
        game.press(c * 50 + 25, r * 50 + 25);
        now = pressed(now, r, c);
        ASSERT_EQ(next_printout(*game.game, generous), text(now));
    }
    game.press_on_bar(close_x, button_y);
    const auto status = game.game->wait(generous);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(whole_printouts(game.game->pending_stdout()));
}

}  // namespace
